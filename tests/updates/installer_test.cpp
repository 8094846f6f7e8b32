// Replacing the installed executable with a verified package, on real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/installer.hpp"
#include "support/temp_dir.hpp"

namespace fenlo::platform {
namespace {

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ExecutableReplacer, SwapsTheFileWhileTheRunningCopyKeepsItsOwn) {
  test::TempDir dir;
  const auto installed = dir.path() / "fenlo";
  { std::ofstream(installed, std::ios::binary) << "old build"; }
  // What the running process has open: it must keep reading the old bytes.
  int running = ::open(installed.c_str(), O_RDONLY);
  ASSERT_GE(running, 0);

  ExecutableReplacer replacer(installed);
  auto done = replacer.install({.package = "new build", .version = "0.9.0", .file_name = "fenlo"});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read(installed), "new build");
  auto perms = std::filesystem::status(installed).permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
  char old[16] = {};
  EXPECT_EQ(::pread(running, old, sizeof old, 0), 9);
  EXPECT_STREQ(old, "old build");
  ::close(running);
  // Nothing staged is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(ExecutableReplacer, FailsWithoutTouchingAnything) {
  test::TempDir dir;
  ExecutableReplacer missing_folder(dir.path() / "gone" / "fenlo");
  auto refused = missing_folder.install({.package = "new build"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("could not write the update"), std::string::npos);

  const auto installed = dir.path() / "fenlo";
  { std::ofstream(installed, std::ios::binary) << "old build"; }
  EXPECT_FALSE(ExecutableReplacer(installed).install({.package = ""}).has_value());
  EXPECT_EQ(read(installed), "old build");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace fenlo::platform
