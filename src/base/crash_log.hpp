// The diagnostic log crash.log (milestones that must survive a hang or crash) and panic reports.
//
// A panic is an unrecoverable internal error. It is raised as a `Panic` exception (or is any
// other exception) that reaches the root of a thread or task; the root reports it through
// `DiagnosticLog::report_panic`, and the thread ends while the process goes on. What escapes
// every root reaches std::terminate, which reports it the same way before the process ends.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace fenlo {

// What a panic carries to the hook.
struct PanicInfo {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::optional<std::string> message;  // nothing when the panic carries no text
  bool literal = false;                // the message is a text fixed in the code

  // "panicked at file:line:column" and, with a message, ":\n" and the message.
  std::string description() const;
};

class Panic : public std::exception {
 public:
  explicit Panic(PanicInfo info);
  const PanicInfo& info() const { return info_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  PanicInfo info_;
  std::string what_;
};

// A text fixed in the code: only a constant expression converts to it, so the literal flag of a
// panic cannot lie.
struct PanicLiteral {
  consteval PanicLiteral(const char* t) : text(t) {}  // NOLINT(google-explicit-constructor)
  const char* text;
};

// Raises a panic whose message is fixed in the code.
[[noreturn]] void panic(PanicLiteral message, std::source_location where = std::source_location::current());
// Raises a panic whose message was formatted at run time (it never reaches the pending reports).
[[noreturn]] void panic_formatted(std::string message,
                                  std::source_location where = std::source_location::current());

class DiagnosticLog {
 public:
  static constexpr std::uintmax_t kRotateAbove = 1'000'000;

  // `data_folder` is the `.fenlo` folder, or nothing when the profile folder is unknown (then
  // every operation does nothing).
  DiagnosticLog(std::optional<std::filesystem::path> data_folder, Clock& clock);

  // Appends "[{local time}] {message}\n" to crash.log, rotating it to crash.log.1 first when it
  // has grown beyond 1,000,000 bytes. Never fails; callable from any thread.
  void append_diagnostic_log(std::string_view message);

  std::optional<std::filesystem::path> get_pending_crash_reports_path() const;

  // The hook: "PANIC: {description}" to crash.log, one "panic at {file}:{line} on thread {name}:
  // {literal or "formatted message omitted"}" line to pending-crash-reports.log, the description
  // to standard error, then the previous hook.
  void report_panic(const PanicInfo& info);
  // The hook that was installed before this one; it runs after every report.
  void set_previous_hook(std::function<void(const PanicInfo&)> previous);

  // Takes the pending reports: at most the last 20 lines, newest first; the file is gone
  // afterwards even when it could not be read.
  std::vector<std::string> take_crash_reports();

 private:
  std::optional<std::filesystem::path> folder_;
  Clock& clock_;
  std::function<void(const PanicInfo&)> previous_;
};

// Names the calling thread: in full for crash reports, and as the system shows it (at most 15
// bytes are kept there).
void set_current_thread_name(std::string_view name);

// The name set_current_thread_name gave the calling thread, "main" on the process's first thread,
// or "unnamed". The system's name is not consulted: a Linux thread inherits its creator's.
std::string current_thread_name();

// Runs `body` as a thread or task root: a panic or any other exception escaping it is reported
// as a panic through `log` (when given) and does not propagate. Returns false when it panicked.
bool run_guarded(DiagnosticLog* log, const std::function<void()>& body,
                 std::source_location root = std::source_location::current());

// The panic information of an exception caught at a root located at `root`.
PanicInfo panic_info_from(std::exception_ptr error, std::source_location root);

// Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) reported as panics: the "PANIC: ..."
// entry in crash.log, one pending-report line with the thread's name, the text on standard error.
// The handler cannot take locks or allocate, so everything but the time and the thread name is
// prepared here and it only writes. Afterwards the handler that was installed before runs
// (a sanitizer's, say) and then the default action, so the process still ends by the signal.
//
// Signal handlers are process-wide: one reporter at a time (a second one installs nothing). The
// app context owns it; destroy it on the thread that made it, which puts the previous handlers
// back. The local time of the entry uses the UTC offset at construction.
class FatalSignalReporter {
 public:
  explicit FatalSignalReporter(const DiagnosticLog& log);
  ~FatalSignalReporter();
  FatalSignalReporter(const FatalSignalReporter&) = delete;
  FatalSignalReporter& operator=(const FatalSignalReporter&) = delete;

  // False without a data folder, on Windows, or while another reporter is installed.
  bool installed() const { return state_ != nullptr; }

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// An alternate signal stack for the calling thread while this lives, so that a stack overflow
// can still be reported. Keeps a stack the thread already has (a sanitizer's).
class ThreadSignalStack {
 public:
  ThreadSignalStack();
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

// Routes std::terminate through `log` (reporting the exception in flight, if any) before the
// handler that was installed before. The process-wide terminate handler can only reach a
// process-wide pointer; pass nullptr to detach a log that is going away.
void install_terminate_handler(DiagnosticLog* log);

}  // namespace fenlo
