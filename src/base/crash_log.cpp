#include "base/crash_log.hpp"
#include "base/posix_files.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/state_files.hpp"
#include "base/strict_json.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#else
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// MinGW's headers of this release do not declare it; kernel32 exports it (Windows 10 1607 on).
extern "C" __declspec(dllimport) HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);
#endif

namespace fenlo {
namespace fs = std::filesystem;

namespace {

// The name the project gave this thread. Plain zero-initialised thread storage, so the fatal
// signal handler may read it.
thread_local char t_thread_name[64] = {};

// Async-signal-safe: no allocation, no locks.
const char* reported_thread_name() {
  if (t_thread_name[0] != '\0') return t_thread_name;
#ifndef _WIN32
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
#endif
  return "unnamed";
}

constexpr const char* kCrashLog = "crash.log";
constexpr const char* kCrashLogOld = "crash.log.1";
constexpr const char* kPendingReports = "pending-crash-reports.log";
// Where a take moves the pending file before reading it, so a report written meanwhile starts
// a new pending file instead of being deleted unread.
constexpr const char* kTakingReports = ".pending-crash-reports.taking";
constexpr std::size_t kMaxReports = 20;

// One open-append-write-close, so concurrent writers never overwrite each other.
void append_to(const fs::path& path, std::string_view text) {
#ifndef _WIN32
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
#else
  if (FILE* f = posix_files::open_stream(path, "ab")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
#endif
}

// Reads a pending-reports file as text and deletes it whatever happened; unreadable or
// non-UTF-8 content counts as empty.
std::string read_and_delete(const fs::path& path) {
  auto text = persist::read_file(path);
  std::error_code ignored;
  fs::remove(path, ignored);
  if (!text || !strict_json::is_valid_utf8(*text)) return {};
  return std::move(*text);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::atomic<DiagnosticLog*> terminate_log{nullptr};
std::terminate_handler previous_terminate = nullptr;

// Marks the process as reported, so the SIGABRT of the abort that follows adds no second report.
void note_reported_before_abort();

[[noreturn]] void on_terminate() {
  if (DiagnosticLog* log = terminate_log.load()) {
    auto error = std::current_exception();
    PanicInfo info = error ? panic_info_from(error, std::source_location::current())
                           : PanicInfo{"std::terminate", 0, 0, std::nullopt, false};
    log->report_panic(info);
    note_reported_before_abort();
  }
  if (previous_terminate != nullptr && previous_terminate != &on_terminate) previous_terminate();
  std::abort();
}

}  // namespace

std::string PanicInfo::description() const {
  std::string out = fmt::format("panicked at {}:{}:{}", file, line, column);
  if (message) {
    out += ":\n";
    out += *message;
  }
  return out;
}

Panic::Panic(PanicInfo info) : info_(std::move(info)), what_(info_.message.value_or("panic")) {}

void panic(PanicLiteral message, std::source_location where) {
  throw Panic(PanicInfo{where.file_name(), where.line(), where.column(), std::string(message.text), true});
}

void panic_formatted(std::string message, std::source_location where) {
  throw Panic(PanicInfo{where.file_name(), where.line(), where.column(), std::move(message), false});
}

DiagnosticLog::DiagnosticLog(std::optional<fs::path> data_folder, Clock& clock)
    : folder_(std::move(data_folder)), clock_(clock) {}

void DiagnosticLog::append_diagnostic_log(std::string_view message) {
  if (!folder_) return;
  std::error_code ec;
  fs::create_directories(*folder_, ec);
  const fs::path path = *folder_ / kCrashLog;
  auto size = fs::file_size(path, ec);
  if (!ec && size > kRotateAbove) {
    // rename() replaces an existing crash.log.1; on failure the entry goes to the large file.
    fs::rename(path, *folder_ / kCrashLogOld, ec);
  }
  std::string entry = fmt::format("[{}] {}\n", format_local(clock_.wall_now(), "%Y-%m-%d %H:%M:%S", true),
                                  logging::redact(message));
  append_to(path, entry);
}

std::optional<fs::path> DiagnosticLog::get_pending_crash_reports_path() const {
  if (!folder_) return std::nullopt;
  return *folder_ / kPendingReports;
}

void DiagnosticLog::set_previous_hook(std::function<void(const PanicInfo&)> previous) {
  previous_ = std::move(previous);
}

void DiagnosticLog::report_panic(const PanicInfo& info) {
  const std::string description = logging::redact(info.description());
  append_diagnostic_log("PANIC: " + description);
  const std::string message =
      info.literal && info.message ? logging::redact(*info.message) : "formatted message omitted";
  const std::string line =
      fmt::format("panic at {}:{} on thread {}: {}\n", info.file, info.line, current_thread_name(), message);
  if (auto pending = get_pending_crash_reports_path()) append_to(*pending, line);
  std::fprintf(stderr, "PANIC: %s\n", description.c_str());
  std::fflush(stderr);
  if (previous_) previous_(info);
}

std::vector<std::string> DiagnosticLog::take_crash_reports() {
  auto pending = get_pending_crash_reports_path();
  if (!pending) return {};
  const fs::path taking = *folder_ / kTakingReports;
  std::error_code ec;
  // A leftover of an interrupted take holds the oldest reports: read it first.
  std::string text;
  if (fs::exists(taking, ec)) text = read_and_delete(taking);
  fs::rename(*pending, taking, ec);
  if (!ec) {
    std::string fresh = read_and_delete(taking);
    if (!text.empty() && text.back() != '\n' && !fresh.empty()) text += '\n';
    text += fresh;
  } else if (ec != std::errc::no_such_file_or_directory) {
    // Could not move it aside: fall back to reading and deleting it in place.
    std::string fresh = read_and_delete(*pending);
    if (!text.empty() && text.back() != '\n' && !fresh.empty()) text += '\n';
    text += fresh;
  }
  std::vector<std::string> lines = split_lines(text);
  std::vector<std::string> newest_first;
  for (auto it = lines.rbegin(); it != lines.rend() && newest_first.size() < kMaxReports; ++it) {
    newest_first.push_back(std::move(*it));
  }
  return newest_first;
}

void set_current_thread_name(std::string_view name) {
  const std::size_t kept = std::min(name.size(), sizeof t_thread_name - 1);
  std::memcpy(t_thread_name, name.data(), kept);
  t_thread_name[kept] = '\0';
#ifndef _WIN32
  std::string shortened(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortened.c_str());
#else
  // The description debuggers and crash dumps show, in full; a system without thread
  // descriptions keeps the thread unnamed there.
  const int size = static_cast<int>(name.size());
  const int units = MultiByteToWideChar(CP_UTF8, 0, name.data(), size, nullptr, 0);
  if (units <= 0) return;
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.data(), size, wide.data(), units);
  (void)SetThreadDescription(GetCurrentThread(), wide.c_str());
#endif
}

std::string current_thread_name() { return reported_thread_name(); }

PanicInfo panic_info_from(std::exception_ptr error, std::source_location root) {
  PanicInfo info{root.file_name(), root.line(), root.column(), std::nullopt, false};
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    info = p.info();
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (...) {
  }
  return info;
}

bool run_guarded(DiagnosticLog* log, const std::function<void()>& body, std::source_location root) {
  try {
    body();
    return true;
  } catch (...) {
    PanicInfo info = panic_info_from(std::current_exception(), root);
    if (log != nullptr) {
      log->report_panic(info);
    } else {
      std::fprintf(stderr, "PANIC: %s\n", logging::redact(info.description()).c_str());
    }
    return false;
  }
}

void install_terminate_handler(DiagnosticLog* log) {
  terminate_log.store(log);
  std::terminate_handler before = std::set_terminate(&on_terminate);
  if (before != &on_terminate) previous_terminate = before;
}

// ---- Fatal signals ----------------------------------------------------------------------------

#ifndef _WIN32

struct FatalSignalReporter::State {
  struct Signal {
    int number = 0;
    std::string crash_entry_tail;  // "] PANIC: ...\n", after the time stamp
    std::string stderr_text;       // "PANIC: ...\n"
    std::string pending_head;      // "panic at file:line on thread "
    std::string pending_tail;      // ": message\n"
    struct sigaction previous {};
  };
  std::string crash_log, crash_log_old, pending;
  long utc_offset_seconds = 0;
  std::array<Signal, 5> signals;
  // 0: nothing reported yet; 1: a thread is writing its report; 2: the process has been reported.
  std::atomic<int> reporting{0};
  std::unique_ptr<ThreadSignalStack> stack;
};

namespace {

std::atomic<FatalSignalReporter::State*> signal_state{nullptr};

void note_reported_before_abort() {
  if (auto* state = signal_state.load()) state->reporting.store(2);
}

struct FatalSignal {
  int number;
  const char* message;
};
constexpr std::array<FatalSignal, 5> kFatalSignals = {{
    {SIGSEGV, "fatal signal SIGSEGV (invalid memory access)"},
    {SIGBUS, "fatal signal SIGBUS (bus error)"},
    {SIGFPE, "fatal signal SIGFPE (arithmetic error)"},
    {SIGILL, "fatal signal SIGILL (illegal instruction)"},
    {SIGABRT, "fatal signal SIGABRT (abort)"},
}};

// Everything below runs inside the signal handler: no allocation, no locks, no stdio.

// A fixed buffer that silently drops what does not fit.
struct LineBuffer {
  char data[1024];
  std::size_t size = 0;
  void add(const char* text, std::size_t n) {
    if (n > sizeof data - size) n = sizeof data - size;
    std::memcpy(data + size, text, n);
    size += n;
  }
  void add(const std::string& text) { add(text.data(), text.size()); }
  void add_digits(long value, int width) {
    char digits[24];
    int n = 0;
    unsigned long v = value < 0 ? 0 : static_cast<unsigned long>(value);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 && n < 24);
    while (n < width && n < 24) digits[n++] = '0';
    while (n > 0) add(&digits[--n], 1);
  }
};

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void append_raw(const std::string& path, const LineBuffer& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, line.data, line.size);
  ::close(fd);
}

// "YYYY-MM-DD HH:MM:SS.mmm" in local time, from the offset taken at installation.
void add_local_time(LineBuffer& out, long utc_offset_seconds) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long local = static_cast<long>(now.tv_sec) + utc_offset_seconds;
  long days = local / 86'400, seconds = local % 86'400;
  if (seconds < 0) {
    seconds += 86'400;
    --days;
  }
  // Plain arithmetic in libstdc++: no locale, no time-zone database, no allocation.
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  out.add_digits(static_cast<int>(date.year()), 4);
  out.add("-", 1);
  out.add_digits(static_cast<long>(static_cast<unsigned>(date.month())), 2);
  out.add("-", 1);
  out.add_digits(static_cast<long>(static_cast<unsigned>(date.day())), 2);
  out.add(" ", 1);
  out.add_digits(seconds / 3600, 2);
  out.add(":", 1);
  out.add_digits(seconds / 60 % 60, 2);
  out.add(":", 1);
  out.add_digits(seconds % 60, 2);
  out.add(".", 1);
  out.add_digits(now.tv_nsec / 1'000'000, 3);
}

void write_signal_report(const FatalSignalReporter::State& state, const FatalSignalReporter::State::Signal& signal) {
  LineBuffer entry;
  entry.add("[", 1);
  add_local_time(entry, state.utc_offset_seconds);
  entry.add(signal.crash_entry_tail);
  struct stat info {};
  if (::stat(state.crash_log.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > DiagnosticLog::kRotateAbove) {
    (void)::rename(state.crash_log.c_str(), state.crash_log_old.c_str());
  }
  append_raw(state.crash_log, entry);

  const char* name = reported_thread_name();
  LineBuffer pending;
  pending.add(signal.pending_head);
  pending.add(name, std::strlen(name));
  pending.add(signal.pending_tail);
  append_raw(state.pending, pending);

  write_all(STDERR_FILENO, signal.stderr_text.data(), signal.stderr_text.size());
}

void end_by_default_action(int number) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(number, &fallback, nullptr);
  // Still blocked while the handler runs: delivered on return. A fault delivers itself again
  // anyway when its instruction runs again; a sent signal needs this.
  ::raise(number);
}

void on_fatal_signal(int number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  FatalSignalReporter::State* state = signal_state.load();
  const FatalSignalReporter::State::Signal* signal = nullptr;
  if (state) {
    for (const auto& s : state->signals) {
      if (s.number == number) signal = &s;
    }
  }
  if (!signal) {
    end_by_default_action(number);
    errno = saved_errno;
    return;
  }
  int idle = 0;
  if (state->reporting.compare_exchange_strong(idle, 1)) {
    write_signal_report(*state, *signal);
    state->reporting.store(2);
  } else {
    // Another thread is writing its report: give it up to two seconds before the process ends.
    for (int i = 0; i < 200 && state->reporting.load() == 1; ++i) {
      timespec pause{0, 10'000'000};
      nanosleep(&pause, nullptr);
    }
  }
  const struct sigaction& previous = signal->previous;
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(number, info, context);
  } else if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL &&
             previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(number);
  }
  // Whatever the previous handler did, a fatal signal ends the process as a crash.
  end_by_default_action(number);
  errno = saved_errno;
}

// Where the report says it was raised: the signal handler is the root of a fatal signal.
constexpr std::source_location handler_location() { return std::source_location::current(); }

}  // namespace

FatalSignalReporter::FatalSignalReporter(const DiagnosticLog& log) {
  auto pending = log.get_pending_crash_reports_path();
  if (!pending) return;
  auto state = std::make_unique<State>();
  const fs::path folder = pending->parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  state->crash_log = (folder / kCrashLog).string();
  state->crash_log_old = (folder / kCrashLogOld).string();
  state->pending = pending->string();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local)) state->utc_offset_seconds = local.tm_gmtoff;

  constexpr std::source_location where = handler_location();
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    const PanicInfo info{where.file_name(), where.line(), where.column(), std::string(kFatalSignals[i].message), true};
    auto& signal = state->signals[i];
    signal.number = kFatalSignals[i].number;
    signal.stderr_text = "PANIC: " + info.description() + "\n";
    signal.crash_entry_tail = "] " + signal.stderr_text;
    signal.pending_head = fmt::format("panic at {}:{} on thread ", info.file, info.line);
    signal.pending_tail = fmt::format(": {}\n", *info.message);
  }

  State* expected = nullptr;
  if (!signal_state.compare_exchange_strong(expected, state.get())) return;  // another reporter is installed
  state->stack = std::make_unique<ThreadSignalStack>();
  for (auto& signal : state->signals) {
    struct sigaction action {};
    action.sa_sigaction = &on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal.number, &action, &signal.previous);
  }
  state_ = std::move(state);
}

FatalSignalReporter::~FatalSignalReporter() {
  if (!state_) return;
  for (auto& signal : state_->signals) ::sigaction(signal.number, &signal.previous, nullptr);
  signal_state.store(nullptr);
}

ThreadSignalStack::ThreadSignalStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  // Room for our handler and for a sanitizer's that runs after it.
  const std::size_t size = std::max<std::size_t>(256 * 1024, static_cast<std::size_t>(SIGSTKSZ));
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, size);
    return;
  }
  memory_ = memory;
  size_ = size;
}

ThreadSignalStack::~ThreadSignalStack() {
  if (!memory_) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(memory_, size_);
}

#else  // _WIN32: fatal errors there are structured exceptions, not signals.

struct FatalSignalReporter::State {};
namespace {
void note_reported_before_abort() {}
}  // namespace
FatalSignalReporter::FatalSignalReporter(const DiagnosticLog&) {}
FatalSignalReporter::~FatalSignalReporter() = default;
ThreadSignalStack::ThreadSignalStack() {}
ThreadSignalStack::~ThreadSignalStack() {}

#endif

}  // namespace fenlo
