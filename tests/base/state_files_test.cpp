/*
 * Checks the file writer, which fills a temporary file and renames it over the target, and the two
 * helpers that move a damaged file aside and restrict the data folder to its owner. The writer's
 * sequence number ties its tests together: it names the temporary file, and its value shows how
 * far a write got before failing. Each test works in its own temporary folder and lists that
 * folder to prove that nothing was left behind.
 */
#include "base/state_files.hpp"

#include <fstream>
#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.hpp"
#include "support/temp_dir.hpp"

namespace fenlo::persist {
namespace {
namespace fs = std::filesystem;

// The marker keeps a missing file apart from an empty one.
std::string slurp(const fs::path& p) { return read_file(p).value_or("<missing>"); }

// Directory iteration has no defined order, so the names are sorted before they are compared.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileWriter, CreatesFoldersReplacesAndCountsFromZero) {
  test::TempDir dir;
  FileWriter writer;
  // Reading the number does not use it up: three writes take it from 0 to 3, whatever number of
  // reads come between.
  EXPECT_EQ(writer.next_sequence(), 0u);
  // Neither "new" nor "deeper" exists yet; the first write has to create both.
  const fs::path target = dir.path() / "new" / "deeper" / "settings.json";
  ASSERT_TRUE(writer.write_file_atomically(target, "first", false));
  EXPECT_EQ(writer.next_sequence(), 1u);
  ASSERT_TRUE(writer.write_file_atomically(target, "second", true));
  EXPECT_EQ(slurp(target), "second");
  // Empty content must still produce a file, of size 0.
  ASSERT_TRUE(writer.write_file_atomically(dir.path() / "empty", "", true));
  EXPECT_TRUE(fs::exists(dir.path() / "empty"));
  EXPECT_EQ(fs::file_size(dir.path() / "empty"), 0u);
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(writer.next_sequence(), 3u);
}

TEST(FileWriter, FailedRenameLeavesTargetAndNoTemporaryFile) {
  test::TempDir dir;
  FileWriter writer;
  // A non-empty folder where the file should go makes the final rename fail.
  const fs::path target = dir.path() / "meta.json";
  fs::create_directories(target / "inside");
  // The temporary file is written first and the rename then fails, so the writer has to delete the
  // temporary file itself and pass on the rename's error.
  auto r = writer.write_file_atomically(target, "content", true);
  ASSERT_FALSE(r);
#ifdef _WIN32
  EXPECT_EQ(r.error(), std::error_code(ERROR_ACCESS_DENIED, std::system_category()));
#else
  EXPECT_EQ(r.error(), std::errc::is_a_directory);
#endif
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"meta.json"});
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  // The number was spent although the write failed, so a later attempt uses another temporary
  // name.
  EXPECT_EQ(writer.next_sequence(), 1u);
}

TEST(FileWriter, UncreatableFolderIsTheErrorAndTakesNoNumber) {
  test::TempDir dir;
  FileWriter writer;
  // The unnamed stream is closed at the end of the statement, so the byte is on disk before the
  // write below.
  std::ofstream(dir.path() / "file") << "x";
  // "file" is a regular file, so no folder can be made under it. This fails before a temporary
  // name is needed, and the sequence stays at 0.
  auto r = writer.write_file_atomically(dir.path() / "file" / "sub" / "a.json", "x", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(writer.next_sequence(), 0u);
  EXPECT_EQ(slurp(dir.path() / "file"), "x");
}

TEST(FileWriter, TemporaryNameUsesPidAndSequence) {
  test::TempDir dir;
  FileWriter writer;
  // A folder squatting on the temporary name makes the create step fail; its name proves the pattern.
  const std::string temp = ".x.json.tmp-" + std::to_string(::getpid()) + "-0";
  fs::create_directories(dir.path() / temp);
  // Takes number 0 and meets the folder of that name. The next write takes number 1, finds its
  // name free and succeeds, so one blocked name does not stop later writes.
  EXPECT_FALSE(writer.write_file_atomically(dir.path() / "x.json", "a", false));
  EXPECT_TRUE(writer.write_file_atomically(dir.path() / "x.json", "b", false));
  EXPECT_EQ(slurp(dir.path() / "x.json"), "b");
}

TEST(FileWriter, ConcurrentWritersNeverShareATemporaryFile) {
  test::TempDir dir;
  FileWriter writer;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes 4096 copies of its own letter, so a file mixed from two writers would
      // hold more than one letter.
      std::string body(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) {
        auto written = writer.write_file_atomically(dir.path() / "s.json", body, false);
        // A fatal assertion returns from this lambda only; the other threads carry on.
        ASSERT_TRUE(written) << written.error().message() << " " << written.error().value();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string final = slurp(dir.path() / "s.json");
  // Must be fatal: the next line reads the first character.
  ASSERT_EQ(final.size(), 4096u);
  EXPECT_EQ(final, std::string(4096, final[0]));
  // 8 threads times 20 writes, each with a number of its own.
  EXPECT_EQ(writer.next_sequence(), 160u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"s.json"});
}

// The fake clock stands still between the two moves, so both want the same time stamp. The second
// gets "-2" added instead of replacing the first copy.
TEST(Quarantine, KeepsEveryCopyMovedAsideWithinOneSecond) {
  test::TempDir dir;
  FakeClock clock;
  std::ostringstream logged;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
  // Level and message only, so the searches can match text such as "warning Moved".
  sink->set_pattern("%l %v");
  logging::set_sinks({sink});

  const fs::path file = dir.path() / "history.json";
  std::ofstream(file) << "{bad";
  auto first = move_corrupt_file_aside(file, clock);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename().string(), "history.json.corrupt-" + format_local(clock.wall_now(), "%Y%m%d-%H%M%S"));
  // The first move took the file away, so this creates a new one under the old name.
  std::ofstream(file) << "{worse";
  auto second = move_corrupt_file_aside(file, clock);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename().string(), first->filename().string() + "-2");
  EXPECT_EQ(slurp(*first), "{bad");
  EXPECT_EQ(slurp(*second), "{worse");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_NE(logged.str().find("warning Moved unreadable history.json aside"), std::string::npos) << logged.str();

  EXPECT_FALSE(move_corrupt_file_aside(dir.path() / "gone.json", clock));
#ifdef _WIN32
  // The wording is the system's (Wine's differs from Windows'); the number is not.
  constexpr std::string_view kNoSuchFile = "(os error 2)";
#else
  constexpr std::string_view kNoSuchFile = "No such file or directory";
#endif
  EXPECT_NE(logged.str().find("error Failed to move unreadable gone.json aside: "), std::string::npos);
  EXPECT_NE(logged.str().find(kNoSuchFile), std::string::npos) << logged.str();
  std::string before = logged.str();
  // These paths end in ".." and in no file name at all. They are refused before anything is tried,
  // so unlike the missing file they log nothing.
  EXPECT_FALSE(move_corrupt_file_aside(dir.path() / "sub" / "..", clock));
  EXPECT_FALSE(move_corrupt_file_aside(fs::path("/"), clock));
  EXPECT_EQ(logged.str(), before);
  // The sink writes into a local stream, so it has to be removed before that stream is destroyed.
  logging::set_sinks({});
}

#ifndef _WIN32
TEST(DataFolder, IsMadePrivateWhenCreatedAndRepairedWhenFound) {
  test::TempDir home;
  const fs::path fresh = home.path() / ".fenlo";
  // The result is an error, so false means success.
  ASSERT_FALSE(make_data_folder_private(fresh));
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_all);
  FileWriter writer;
  ASSERT_TRUE(writer.write_file_atomically(fresh / "settings.json", "{}", false));
  EXPECT_EQ(fs::status(fresh / "settings.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A folder of the umask's making (or an older version's): every folder 0700, every file 0600,
  // an owner's executable bit kept; what a link points at is left alone.
  const fs::path old = home.path() / "old";
  fs::create_directories(old / "recordings" / "r1");
  { std::ofstream(old / "recordings" / "r1" / "mixed.wav") << "x"; }
  { std::ofstream(old / "tool") << "x"; }
  const fs::path outside = home.path() / "outside.txt";
  { std::ofstream(outside) << "x"; }
  fs::create_symlink(outside, old / "link");
  // Read and write for the owner, read for everyone else: 0644.
  const auto open = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  for (const auto& p : {old, old / "recordings", old / "recordings" / "r1"}) {
    // Sets 0755 explicitly, so the starting point does not depend on the umask of the test run.
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  }
  // 0664 here, and 0600 is expected afterwards.
  fs::permissions(old / "recordings" / "r1" / "mixed.wav", open | fs::perms::group_write);
  // 0745 here. The owner's executable bit survives and everyone else's bits go, which gives 0700.
  fs::permissions(old / "tool", open | fs::perms::owner_exec | fs::perms::others_exec);
  fs::permissions(outside, open);

  ASSERT_FALSE(make_data_folder_private(old));
  for (const auto& p : {old, old / "recordings", old / "recordings" / "r1"}) {
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_all) << p;
  }
  EXPECT_EQ(fs::status(old / "recordings" / "r1" / "mixed.wav").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(old / "tool").permissions(), fs::perms::owner_all);
  // The link in the folder leads here; following it would have changed this file to 0600.
  EXPECT_EQ(fs::status(outside).permissions(), open);

  // Something else in its place is an error, and is left as it is.
  { std::ofstream(home.path() / "file") << "x"; }
  EXPECT_TRUE(make_data_folder_private(home.path() / "file"));
}
#endif

}  // namespace
}  // namespace fenlo::persist
