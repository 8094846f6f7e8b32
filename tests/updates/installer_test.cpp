// Replacing the installed executable with a verified package, on real files.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/installer.hpp"
#include "support/temp_dir.hpp"

// Every fsync of this test program, by the path of what it flushed and whether that was
// complete: the C library's own, recorded on the way.
namespace {
std::mutex synced_mutex;
std::vector<std::string> synced;
}  // namespace

extern "C" int fsync(int fd) {
  char link[64];
  char target[4096] = {};
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  {
    std::lock_guard lock(synced_mutex);
    synced.push_back(n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?");
  }
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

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

TEST(ExecutableReplacer, TheNewFileAndTheRenameReachTheDiskBeforeItAnswers) {
  test::TempDir dir;
  const auto installed = dir.path() / "fenlo";
  { std::ofstream(installed, std::ios::binary) << "old build"; }
  {
    std::lock_guard lock(synced_mutex);
    synced.clear();
  }
  ASSERT_TRUE(ExecutableReplacer(installed).install({.package = "new build", .version = "0.9.0"}).has_value());
  std::lock_guard lock(synced_mutex);
  // The staged file (under its private name, so before the rename), then the folder.
  ASSERT_EQ(synced.size(), 2u);
  const auto folder = std::filesystem::canonical(dir.path());
  EXPECT_EQ(std::filesystem::path(synced[0]).parent_path(), folder);
  EXPECT_TRUE(std::filesystem::path(synced[0]).filename().string().starts_with(".fenlo.update-")) << synced[0];
  EXPECT_EQ(synced[1], folder.string());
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
