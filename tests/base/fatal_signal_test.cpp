// Fatal signals in a child process: each leaves its panic report and the child still dies of it.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <functional>
#include <iomanip>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/crash_log.hpp"
#include "base/state_files.hpp"
#include "support/temp_dir.hpp"

namespace fenlo {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) { return persist::read_file(p).value_or("<missing>"); }

// The sanitizer's own handler runs after ours for the signals it watches (segmentation, bus and
// arithmetic faults) and ends the process its own way: with its exit code, or by SIGABRT when it
// is told to abort on errors (as the test script does).
bool died_of(int status, int signal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return true;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) return true;
#endif
  return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

// Deeper and deeper until the stack runs out; `limit` only hides that from the compiler.
[[gnu::noinline]] int recurse_until(int depth, const volatile int& limit) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == limit) return frame[0];
  return recurse_until(depth + 1, limit) + frame[0];
}

// The child: a reporter as the app installs it, and the crash on a named thread of its own.
[[noreturn]] void crash_in_child(const fs::path& data, const std::function<void()>& crash) {
  FakeClock clock;
  DiagnosticLog log(data, clock);
  install_terminate_handler(&log);
  FatalSignalReporter reporter(log);
  if (!reporter.installed()) _exit(3);
  std::thread worker([&] {
    set_current_thread_name("crash-worker");
    ThreadSignalStack stack;
    crash();
  });
  worker.join();
  _exit(0);
}

struct Case {
  const char* name;
  int signal;
  const char* message;
  std::function<void(const fs::path& scratch)> crash;
};

TEST(FatalSignals, ChildLeavesItsReportAndDiesOfTheSignal) {
  const Case cases[] = {
      {"invalid access", SIGSEGV, "fatal signal SIGSEGV (invalid memory access)",
       [](const fs::path&) {
         void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         *static_cast<volatile int*>(page) = 1;
       }},
      {"stack overflow", SIGSEGV, "fatal signal SIGSEGV (invalid memory access)",
       [](const fs::path&) {
         static constexpr volatile int kNever = -1;
         (void)recurse_until(0, kNever);
       }},
      {"read past the end of a mapped file", SIGBUS, "fatal signal SIGBUS (bus error)",
       [](const fs::path& scratch) {
         int fd = open((scratch / "empty").c_str(), O_RDWR | O_CREAT, 0600);
         void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
         (void)*static_cast<volatile int*>(page);
       }},
      {"trap", SIGILL, "fatal signal SIGILL (illegal instruction)", [](const fs::path&) { __builtin_trap(); }},
      {"sent by kill", SIGFPE, "fatal signal SIGFPE (arithmetic error)", [](const fs::path&) { raise(SIGFPE); }},
      {"abort", SIGABRT, "fatal signal SIGABRT (abort)", [](const fs::path&) { std::abort(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path data = dir.path() / ".fenlo";
    const std::string escaped = std::regex_replace(c.message, std::regex(R"([()])"), R"(\$&)");
    const std::time_t before = std::time(nullptr);
    EXPECT_EXIT(crash_in_child(data, [&] { c.crash(dir.path()); }),
                [&](int status) { return died_of(status, c.signal); }, "PANIC: panicked at .*" + escaped);

    FakeClock clock;
    DiagnosticLog log(data, clock);
    auto reports = log.take_crash_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(std::regex_match(reports[0], std::regex(R"(panic at .*crash_log\.cpp:\d+ on thread crash-worker: )" + escaped)))
        << reports[0];

    const std::string crash_log = slurp(data / "crash.log");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(crash_log, m,
                                 std::regex(R"(\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3}\] PANIC: panicked at .*crash_log\.cpp:\d+:\d+:\n)" +
                                            escaped + "\n")))
        << crash_log;
    // The stamp is local time, as every other entry's.
    std::tm stamp{};
    std::istringstream(m[1].str()) >> std::get_time(&stamp, "%Y-%m-%d %H:%M:%S");
    stamp.tm_isdst = -1;
    const std::time_t written = std::mktime(&stamp);
    EXPECT_LE(before - 1, written);
    EXPECT_LE(written, std::time(nullptr) + 1);
  }
}

TEST(FatalSignals, TerminateIsReportedOnceNotAgainAsItsAbort) {
  test::TempDir dir;
  const fs::path data = dir.path() / ".fenlo";
  EXPECT_EXIT(crash_in_child(data, [] { throw std::runtime_error("escaped every root"); }),
              [](int status) { return died_of(status, SIGABRT); }, "escaped every root");
  FakeClock clock;
  DiagnosticLog log(data, clock);
  auto reports = log.take_crash_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("on thread crash-worker: formatted message omitted"), std::string::npos) << reports[0];
  EXPECT_EQ(slurp(data / "crash.log").find("SIGABRT"), std::string::npos);
}

TEST(FatalSignals, OneReporterAtATimeAndThePreviousHandlersComeBack) {
  test::TempDir dir;
  FakeClock clock;
  DiagnosticLog log(dir.path(), clock);
  struct sigaction before {};
  sigaction(SIGBUS, nullptr, &before);
  {
    FatalSignalReporter first(log);
    FatalSignalReporter second(log);
    EXPECT_TRUE(first.installed());
    EXPECT_FALSE(second.installed());
  }
  struct sigaction after {};
  sigaction(SIGBUS, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  FatalSignalReporter again(log);
  EXPECT_TRUE(again.installed());
}

}  // namespace
}  // namespace fenlo
