/*
 * Turns panics and other escaped exceptions into entries on disk. An exception arrives through
 * `run_guarded`, which catches it, or through the process-wide terminate handler; both build a
 * `PanicInfo` and hand it to `report_panic`. That writes a redacted entry to a log that rotates by
 * size and a shorter line to a pending file, which `take_crash_reports` later empties. File errors
 * are not passed on to callers, and without a data folder the file steps are skipped.
 */
#include "crash_log.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "log.hpp"
#include "persist.hpp"
#include "strict_json.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace fenlo {
namespace fs = std::filesystem;

namespace {

constexpr const char* kCrashLog = "crash.log";
constexpr const char* kCrashLogOld = "crash.log.1";
constexpr const char* kPendingReports = "pending-crash-reports.log";
// Where a take moves the pending file before reading it, so a report written meanwhile starts
// a new pending file instead of being deleted unread.
constexpr const char* kTakingReports = ".pending-crash-reports.taking";
// Counted in lines of the pending file, since each report is written as one line.
constexpr std::size_t kMaxReports = 20;

// One open-append-write-close, so concurrent writers never overwrite each other.
void append_to(const fs::path& path, std::string_view text) {
#ifndef _WIN32
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // A log that cannot be opened drops the entry silently; the caller is not told.
  if (fd < 0) return;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // write() may accept only part of the text, so the loop goes on with the remainder.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
#else
  if (FILE* f = std::fopen(path.string().c_str(), "ab")) {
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

// A final newline adds no empty last line, but blank lines in between are kept: "a\r\n\nb\n" gives
// "a", "" and "b". A '\r' is dropped only directly before a '\n'.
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

// Shared by the whole process. The handler uses the raw pointer whenever the program terminates,
// so the log must stay alive until another pointer or null is installed.
std::atomic<DiagnosticLog*> terminate_log{nullptr};
std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  if (DiagnosticLog* log = terminate_log.load()) {
    auto error = std::current_exception();
    // `panic_info_from` rethrows its argument, which must not be null. Termination without an
    // active exception therefore gets a fixed record, described as "panicked at
    // std::terminate:0:0".
    PanicInfo info = error ? panic_info_from(error, std::source_location::current())
                           : PanicInfo{"std::terminate", 0, 0, std::nullopt, false};
    log->report_panic(info);
  }
  // Runs after the report is written, because the earlier handler normally ends the process. The
  // comparison prevents endless recursion, and abort() covers a handler that returns.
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

// `what_` reads the member `info_`, not the moved-from parameter, so `info_` has to be declared
// before `what_` in the class.
Panic::Panic(PanicInfo info) : info_(std::move(info)), what_(info_.message.value_or("panic")) {}

void panic(PanicLiteral message, std::source_location where) {
  throw Panic(PanicInfo{where.file_name(), where.line(), where.column(), std::string(message.text), true});
}

// The false flag marks text built at run time. `report_panic` then keeps the message out of the
// pending file, while `panic` passes true for its literals.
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
  // Overwrites any error left by create_directories. A missing log sets `ec`, so the first entry
  // skips the rotation.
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

// The full description goes, redacted, to the log and to stderr. The pending line carries the
// message only when it is a literal. The previous hook comes last, when both files have been
// written, and receives the info unredacted.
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
  // Must follow the reading of the leftover, which this rename would replace. When no pending file
  // exists, only the leftover text is returned.
  fs::rename(*pending, taking, ec);
  if (!ec) {
    std::string fresh = read_and_delete(taking);
    // A leftover cut off in mid-line gets its newline here, so that its last report does not merge
    // with the first fresh one.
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

std::string current_thread_name() {
#ifndef _WIN32
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') return name;
#endif
  return "unnamed";
}

// A `Panic` brings its own location and literal flag, which replace `root` entirely. Other
// exceptions do not know where they were thrown, so they keep `root`; one not derived from
// std::exception also has no message.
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

// Returns true when `body` finished and false when it threw; the exception goes no further.
// Without a log, the redacted description goes to stderr only.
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
  // A repeated install gets `on_terminate` itself back. Storing that would lose the real earlier
  // handler, so it is skipped.
  if (before != &on_terminate) previous_terminate = before;
}

}  // namespace fenlo
