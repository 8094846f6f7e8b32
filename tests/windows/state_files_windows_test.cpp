// State files replaced while another handle holds them open: Windows refuses to rename over or
// away a file opened without delete sharing, which POSIX never does.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/state_files.hpp"
#include "support/temp_dir.hpp"

namespace fenlo::persist {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The file held open for reading, as a reader or a virus scanner would, with the given sharing.
class Held {
 public:
  Held(const fs::path& path, DWORD share)
      : h_(::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Held() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  std::string read_from_start() const {
    ::SetFilePointer(h_, 0, nullptr, FILE_BEGIN);
    char buffer[64];
    DWORD n = 0;
    if (!::ReadFile(h_, buffer, sizeof buffer, &n, nullptr)) return "<read failed>";
    return std::string(buffer, n);
  }

 private:
  HANDLE h_;
};

// With delete sharing, whether a rename may replace the open file depends on the system (Windows'
// newer file systems replace it, Wine refuses with access denied): either way nothing is lost.
TEST(StateFileHeldOpen, ReaderWithDeleteSharingSeesTheOldOrTheNewFileNeverAHalf) {
  test::TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  std::ofstream(file, std::ios::binary) << "old";
  Held reader(file, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(reader.valid());
  FileWriter writer;
  auto r = writer.write_file_atomically(file, "new", true);
  if (r) {
    EXPECT_EQ(slurp(file), "new");
  } else {
    EXPECT_EQ(r.error(), std::error_code(ERROR_ACCESS_DENIED, std::system_category())) << r.error().message();
    EXPECT_EQ(slurp(file), "old");
  }
  // The reader goes on reading what it opened, and no temporary file is left.
  EXPECT_EQ(reader.read_from_start(), "old");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(StateFileHeldOpen, ReaderWithoutDeleteSharingFailsTheWriteAndLosesNothing) {
  test::TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  std::ofstream(file, std::ios::binary) << "old";
  {
    Held reader(file, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(reader.valid());
    FileWriter writer;
    auto r = writer.write_file_atomically(file, "new", true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == std::error_code(ERROR_ACCESS_DENIED, std::system_category()) ||
                r.error() == std::error_code(ERROR_SHARING_VIOLATION, std::system_category()))
        << r.error().message();
    // The old content stays and the temporary file is gone.
    EXPECT_EQ(slurp(file), "old");
    EXPECT_EQ(entries_in(dir.path()), 1u);
  }
  // Once the reader let go, the next write goes in.
  FileWriter writer;
  ASSERT_TRUE(writer.write_file_atomically(file, "new", true));
  EXPECT_EQ(slurp(file), "new");
}

TEST(StateFileHeldOpen, QuarantineThatCannotRenameKeepsTheFileAndSaysSo) {
  test::TempDir dir;
  const fs::path file = dir.path() / "history.json";
  std::ofstream(file, std::ios::binary) << "{bad";
  std::ostringstream logged;
  logging::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(logged)});
  FakeClock clock;
  {
    Held reader(file, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(reader.valid());
    EXPECT_FALSE(move_corrupt_file_aside(file, clock));
  }
  logging::set_sinks({});
  EXPECT_EQ(slurp(file), "{bad");
  EXPECT_EQ(entries_in(dir.path()), 1u);
  EXPECT_NE(logged.str().find("Failed to move unreadable history.json aside"), std::string::npos) << logged.str();
}

}  // namespace
}  // namespace fenlo::persist
