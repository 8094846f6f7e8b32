#include "base/crash_log.hpp"

#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include "base/state_files.hpp"
#include "support/temp_dir.hpp"

namespace fenlo {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) { return persist::read_file(p).value_or("<missing>"); }

struct CrashLogTest : ::testing::Test {
  test::TempDir dir;
  FakeClock clock;
  fs::path data = dir.path() / ".fenlo";
  DiagnosticLog log{data, clock};
};

TEST_F(CrashLogTest, EntriesAreStampedAndMultiLineMessagesKeepOneStamp) {
  log.append_diagnostic_log("App starting...");
  log.append_diagnostic_log("first\nsecond");
  const std::string stamp = format_local(clock.wall_now(), "%Y-%m-%d %H:%M:%S", true);
  EXPECT_EQ(slurp(data / "crash.log"), "[" + stamp + "] App starting...\n[" + stamp + "] first\nsecond\n");
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")));
}

TEST_F(CrashLogTest, RotatesOnlyAboveTheLimit) {
  fs::create_directories(data);
  std::ofstream(data / "crash.log.1") << "oldest";
  std::ofstream(data / "crash.log") << std::string(DiagnosticLog::kRotateAbove, 'x');
  log.append_diagnostic_log("at the limit");
  EXPECT_EQ(slurp(data / "crash.log.1"), "oldest");
  EXPECT_GT(fs::file_size(data / "crash.log"), DiagnosticLog::kRotateAbove);

  log.append_diagnostic_log("starts a new file");
  EXPECT_TRUE(slurp(data / "crash.log.1").starts_with("xxxx"));
  EXPECT_TRUE(slurp(data / "crash.log.1").ends_with("at the limit\n"));
  EXPECT_TRUE(slurp(data / "crash.log").ends_with("] starts a new file\n"));
}

// The app opens its crash log in this folder: without a profile folder there is none, rather
// than a ".fenlo" in whatever folder the app was started from.
TEST(DataFolder, UnknownWithoutHome) {
  const char* home = std::getenv("HOME");
  const std::string saved = home != nullptr ? home : "";
  ::unsetenv("HOME");
  EXPECT_FALSE(persist::default_data_folder());
  ::setenv("HOME", "", 1);
  EXPECT_FALSE(persist::default_data_folder());
  if (home != nullptr) ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(CrashLogTest, WithoutADataFolderNothingHappens) {
  DiagnosticLog nowhere(std::nullopt, clock);
  nowhere.append_diagnostic_log("x");
  nowhere.report_panic(PanicInfo{"a.cpp", 1, 1, "m", true});
  EXPECT_FALSE(nowhere.get_pending_crash_reports_path());
  EXPECT_TRUE(nowhere.take_crash_reports().empty());
}

TEST_F(CrashLogTest, PanicLinesKeepLiteralsAndOmitFormattedMessages) {
  std::vector<std::string> previous_saw;
  log.set_previous_hook([&](const PanicInfo& info) { previous_saw.push_back(info.description()); });
  std::thread worker([&] {
    set_current_thread_name("worker");
    log.report_panic(PanicInfo{"src/a.cpp", 10, 5, "fixed text", true});
    log.report_panic(PanicInfo{"src/a.cpp", 10, 5, "value was 42", false});
  });
  worker.join();
  std::thread unnamed([&] {
    set_current_thread_name("");
    log.report_panic(PanicInfo{"src/b.cpp", 3, 1, std::nullopt, false});
  });
  unnamed.join();

  EXPECT_EQ(slurp(data / "pending-crash-reports.log"),
            "panic at src/a.cpp:10 on thread worker: fixed text\n"
            "panic at src/a.cpp:10 on thread worker: formatted message omitted\n"
            "panic at src/b.cpp:3 on thread unnamed: formatted message omitted\n");
  const std::string crash = slurp(data / "crash.log");
  EXPECT_NE(crash.find("] PANIC: panicked at src/a.cpp:10:5:\nfixed text\n"), std::string::npos);
  EXPECT_NE(crash.find("] PANIC: panicked at src/a.cpp:10:5:\nvalue was 42\n"), std::string::npos);
  EXPECT_NE(crash.find("] PANIC: panicked at src/b.cpp:3:1\n"), std::string::npos);
  ASSERT_EQ(previous_saw.size(), 3u);
}

// Linux threads start with their creator's system name; a report names only what we set.
TEST_F(CrashLogTest, ThreadStartedByANamedOneReportsUnnamed) {
  std::thread worker([&] {
    set_current_thread_name("meeting-detector");
    std::thread child([&] { log.report_panic(PanicInfo{"src/c.cpp", 7, 1, "fixed", true}); });
    child.join();
  });
  worker.join();
  EXPECT_EQ(slurp(data / "pending-crash-reports.log"), "panic at src/c.cpp:7 on thread unnamed: fixed\n");
}

TEST_F(CrashLogTest, PanicsFromThreadRootsAreReportedAndTheProcessGoesOn) {
  int line = 0;
  std::thread worker([&] {
    set_current_thread_name("fenlo-recorder-");
    auto body = [&] {
      line = __LINE__ + 1;
      panic("capture buffer missing");
    };
    EXPECT_FALSE(run_guarded(&log, body));
    EXPECT_FALSE(run_guarded(&log, [] { throw std::runtime_error("io failed: disk full"); }));
    EXPECT_TRUE(run_guarded(&log, [] {}));
  });
  worker.join();
  auto reports = log.take_crash_reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0].ends_with(" on thread fenlo-recorder-: formatted message omitted")) << reports[0];
  EXPECT_EQ(reports[1], fmt::format("panic at {}:{} on thread fenlo-recorder-: capture buffer missing", __FILE__, line));
  EXPECT_NE(slurp(data / "crash.log").find(":\nio failed: disk full\n"), std::string::npos);
}

TEST_F(CrashLogTest, TakeAnswersTheLastTwentyNewestFirstAndDeletes) {
  fs::create_directories(data);
  {
    std::ofstream out(data / "pending-crash-reports.log", std::ios::binary);
    for (int i = 1; i <= 25; ++i) out << "report " << i << (i == 24 ? "\r\n" : "\n");
  }
  auto reports = log.take_crash_reports();
  ASSERT_EQ(reports.size(), 20u);
  EXPECT_EQ(reports.front(), "report 25");
  EXPECT_EQ(reports[1], "report 24");
  EXPECT_EQ(reports.back(), "report 6");
  EXPECT_FALSE(fs::exists(data / "pending-crash-reports.log"));
  EXPECT_TRUE(log.take_crash_reports().empty());

  std::ofstream(data / "pending-crash-reports.log", std::ios::binary) << "a\r\n\r\nb";
  EXPECT_EQ(log.take_crash_reports(), (std::vector<std::string>{"b", "", "a"}));

  std::ofstream(data / "pending-crash-reports.log", std::ios::binary) << "bad \xff utf8\n";
  EXPECT_TRUE(log.take_crash_reports().empty());
  EXPECT_FALSE(fs::exists(data / "pending-crash-reports.log"));
}

TEST_F(CrashLogTest, LeftoverOfAnInterruptedTakeIsReadFirst) {
  fs::create_directories(data);
  std::ofstream(data / ".pending-crash-reports.taking") << "older 1\nolder 2\n";
  std::ofstream(data / "pending-crash-reports.log") << "newer\n";
  EXPECT_EQ(log.take_crash_reports(), (std::vector<std::string>{"newer", "older 2", "older 1"}));
  EXPECT_TRUE(fs::is_empty(data));
}

TEST_F(CrashLogTest, SecretsNeverReachTheFiles) {
  log.append_diagnostic_log("GET with Authorization: Bearer abc.def-123");
  log.report_panic(PanicInfo{"x.cpp", 1, 1, "callback zidodad-ozarozi://auth?code=s3cr3t", true});
  const std::string all = slurp(data / "crash.log") + slurp(data / "pending-crash-reports.log");
  EXPECT_EQ(all.find("abc.def-123"), std::string::npos) << all;
  EXPECT_EQ(all.find("s3cr3t"), std::string::npos) << all;
}

TEST(CrashLogDeath, TerminateReportsTheExceptionInFlight) {
  test::TempDir dir;
  FakeClock clock;
  DiagnosticLog log(dir.path(), clock);
  EXPECT_DEATH(
      {
        install_terminate_handler(&log);
        std::thread([] { throw std::logic_error("escaped every root"); }).join();
      },
      "PANIC: panicked at .*:\nescaped every root");
  EXPECT_NE(slurp(dir.path() / "crash.log").find("escaped every root"), std::string::npos);
  EXPECT_NE(slurp(dir.path() / "pending-crash-reports.log").find("formatted message omitted"), std::string::npos);
}

}  // namespace
}  // namespace fenlo
