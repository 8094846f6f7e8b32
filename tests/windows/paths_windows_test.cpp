// A data folder whose name is not in the ANSI code page (the profile of a user named in Cyrillic):
// every file the core writes there opens through its UTF-16 path. A narrow fopen reads the path
// in the ANSI code page (1252 under Wine), where "Дарья" does not exist.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/log_plugin.hpp"
#include "base/clock.hpp"
#include "base/crash_log.hpp"
#include "base/log.hpp"
#include "meeting/store/wav_file.hpp"
#include "support/temp_dir.hpp"

namespace fenlo {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path data_folder_under(const fs::path& root) { return root / fs::path(u8"Дарья") / ".fenlo"; }

TEST(NonAsciiDataFolder, CrashLogIsWrittenThere) {
  test::TempDir dir;
  FakeClock clock;
  const auto folder = data_folder_under(dir.path());
  DiagnosticLog log(folder, clock);
  log.append_diagnostic_log("started");
  log.append_diagnostic_log("quit requested");
  const auto text = read_all(folder / "crash.log");
  EXPECT_NE(text.find("started"), std::string::npos) << text;
  EXPECT_NE(text.find("quit requested"), std::string::npos) << text;
}

TEST(NonAsciiDataFolder, LogFileIsWrittenThere) {
  test::TempDir dir;
  const auto folder = data_folder_under(dir.path());
  app::LogPluginSettings settings;
  ASSERT_TRUE(app::register_log_plugin(folder, settings));
  logger("paths_test")->info("a line for the file");
  logger("paths_test")->flush();
  const auto file = folder / "logs" / "fenlo.log";
  const auto text = read_all(file);
  logging::set_sinks({});  // the file sink lets go of the file before the folder goes
  EXPECT_NE(text.find("a line for the file"), std::string::npos) << text;
}

// A recording in that folder, with samples whose bytes are 0x0A: a text-mode descriptor would write
// each as two bytes and the header's sizes would not match the file.
TEST(NonAsciiDataFolder, RecordingIsWrittenAndReadBackByteForByte) {
  test::TempDir dir;
  const auto folder = data_folder_under(dir.path()) / "recordings" / fs::path(u8"Встреча");
  fs::create_directories(folder);
  const auto path = folder / "audio.wav";
  auto writer = meeting::store::WavWriter::create(path);
  ASSERT_TRUE(writer) << writer.error();
  std::array<std::int16_t, 480> samples{};
  samples.fill(0x0A0A);
  ASSERT_TRUE(writer->write_samples(samples));
  ASSERT_TRUE(writer->write_samples(samples));
  ASSERT_TRUE(writer->flush());
  EXPECT_EQ(fs::file_size(path), 44u + 2 * sizeof samples);
  auto info = meeting::store::read_wav_info(path);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->data_size, 2 * sizeof samples);
  EXPECT_EQ(info->file_size, 44u + 2 * sizeof samples);
}

}  // namespace
}  // namespace fenlo
