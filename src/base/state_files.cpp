/*
 * Keeps state files whole on disk. A write goes to a temporary file beside the target, is flushed,
 * and then takes the target's name, so a reader finds either the old content or the new. A file
 * that could not be understood is moved aside under a time-stamped name, or copied when the move
 * fails, without replacing an earlier one. Reading is bounded in size, and other functions test
 * that the data folder can be written and close it to other users on POSIX. System failures mostly
 * travel as std::error_code, taken before any cleanup call can change them.
 */
#include "base/state_files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/log.hpp"

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fenlo::persist {
namespace fs = std::filesystem;

namespace {

// Reads errno as it is now, so it has to be called before anything else that may set it.
[[maybe_unused]] std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

#ifdef _WIN32
std::error_code last_win32_error() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

// Opened so that others may read, write, delete and rename the file meanwhile: the writer renames
// its temporary file while it is still open, and a later writer replaces the target while an
// earlier one still holds it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
#else
// write may take fewer bytes than offered: of 10 bytes it may accept 6, and the next round offers
// the remaining 4. A signal before any byte was written (EINTR) only repeats the call.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
#endif

}  // namespace

// Reports a taken target as std::errc::file_exists on each platform; move_corrupt_file_aside
// relies on that to try the next name.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These two codes mean the kernel or file system lacks the flag; other errors are final. In the
  // fallback the file briefly has both names, so its content stays reachable throughout.
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // The file system cannot refuse to replace: a hard link can (it fails on an existing name).
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  ::unlink(from.c_str());
  return {};
#elif defined(_WIN32)
  // Without flags the move neither replaces an existing target nor falls back to copying across
  // volumes.
  if (::MoveFileExW(from.c_str(), to.c_str(), 0)) return {};
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    return std::make_error_code(std::errc::file_exists);
  }
  return std::error_code(static_cast<int>(error), std::system_category());
#else
  std::error_code ec;
  if (fs::exists(to, ec)) return std::make_error_code(std::errc::file_exists);
  fs::rename(from, to, ec);
  return ec;
#endif
}

namespace {

std::string name_text(const fs::path& p) {
  // The name as UTF-8 text for messages; bytes that are not UTF-8 become U+FFFD.
  std::string raw = p.filename().string();
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    // The lead byte gives the expected length: 0x41 is 1, 0xC3 is 2, 0xE2 is 3. A stray
    // continuation byte gets 1 and is rejected below.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Cut at the end of the name, so a truncated sequence is shorter than `len` and fails the next
    // test.
    std::string_view piece(raw.data() + i, std::min(len, raw.size() - i));
    bool ok = piece.size() == len;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(piece[k]) & 0xC0) == 0x80;
    // Only one byte is skipped on a mismatch, so a valid character after it is not swallowed: E2
    // 82 41 becomes two U+FFFD and then "A".
    if (c >= 0x80 && (c < 0xC2 || !ok)) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(piece);
      i += len;
    }
  }
  return out;
}

}  // namespace

std::optional<fs::path> default_data_folder() {
#ifdef _WIN32
  PWSTR profile = nullptr;
  std::optional<fs::path> folder;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &profile))) {
    folder = fs::path(profile) / ".fenlo";
  }
  ::CoTaskMemFree(profile);
  return folder;
#else
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise the result would be a path relative to the current
  // directory.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home) / ".fenlo";
#endif
}

// Goes on past a failing entry and answers the first error met, so one bad file does not leave the
// others open. On Windows it changes nothing and reports success.
std::error_code make_data_folder_private(const fs::path& folder) {
#ifdef _WIN32
  (void)folder;
  return {};
#else
  std::error_code first;
  const auto keep = [&first](std::error_code ec) {
    if (ec && !first) first = ec;
  };
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  std::error_code ec;
  // symlink_status does not follow links, so a link in the folder's place is refused even when it
  // points to a directory.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  // A directory becomes 0700; a file at 0644 becomes 0600 and one at 0755 becomes 0700.
  const auto make_private = [&keep](const fs::path& path, fs::file_type type) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return keep(last_error());
    // Group and others lose every bit; the owner's executable bit on a file stays.
    const mode_t wanted = type == fs::file_type::directory ? 0700 : (info.st_mode & 0100) | 0600;
    // The mask takes in the setuid, setgid and sticky bits, so a file at 04700 is also brought
    // back to 0700.
    if ((info.st_mode & 07777) != wanted && ::chmod(path.c_str(), wanted) != 0) keep(last_error());
  };
  // The folder comes first: the owner needs its read and search bits for the walk below to list
  // it.
  make_private(folder, fs::file_type::directory);
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
  keep(ec);
  // A subdirectory is entered by the increment, after the body has set it to 0700, so one that
  // lacked the owner's bits can still be listed.
  for (; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) {
      keep(ec);
      ec.clear();
      continue;
    }
    // Links, sockets and other special entries are left alone; chmod on a link would change its
    // target, which may lie outside the folder.
    if (type == fs::file_type::directory || type == fs::file_type::regular) make_private(it->path(), type);
  }
  // Picks up an error from the increment, which ends the loop without passing through its body.
  keep(ec);
  return first;
#endif
}

// Creates a real file instead of looking at permission bits, which do not show a read-only mount,
// for instance. The folder is created first when missing, and stays.
std::error_code check_folder_writable(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ec;
#ifdef _WIN32
  const fs::path probe = folder / fmt::format(".write-check-{}", _getpid());
  // CREATE_NEW refuses a name already in use, so no existing file is touched; closing the handle
  // deletes the probe.
  HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_win32_error();
  ::CloseHandle(file);
#else
  const fs::path probe = folder / fmt::format(".write-check-{}", ::getpid());
  // O_EXCL makes the call fail on an existing name, so the unlink below removes only a file
  // created here.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  ::close(fd);
  ::unlink(probe.c_str());
#endif
  return {};
}

std::string os_error_text(const std::error_code& ec) {
  // For example "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::string errno_text() { return os_error_text(std::error_code(errno, std::generic_category())); }

// The order is write, flush, rename, then optionally flush the folder. A failure before the rename
// succeeds leaves the target as it was and removes the temporary file.
std::expected<void, std::error_code> FileWriter::write_file_atomically(const fs::path& path,
                                                                       std::string_view bytes,
                                                                       bool sync_folder) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(ec);
  }
  const std::string name = path.filename().string();
  // Taken atomically, so two threads saving the same path through this writer get different
  // temporary files.
  const std::uint64_t seq = sequence_.fetch_add(1);
#ifdef _WIN32
  const unsigned long pid = static_cast<unsigned long>(_getpid());
#else
  const unsigned long pid = static_cast<unsigned long>(::getpid());
#endif
  // In the target's own folder, because a rename is atomic only within one file system.
  // "settings.json" with process 4242 and sequence 7 gives ".settings.json.tmp-4242-7".
  const fs::path temp = parent / fmt::format(".{}.tmp-{}-{}", name, pid, seq);

#ifndef _WIN32
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    auto ec = last_error();
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  }
  // The error arrives as a finished value, so close and unlink cannot alter the errno it was made
  // from.
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  };
  if (auto ec = write_all(fd, bytes)) return fail(ec);
  // Flushed before the rename; otherwise a power loss could leave the final name pointing at
  // content that never reached the disk.
  if (::fsync(fd) != 0) return fail(last_error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_error());
  // Makes the rename itself durable. A failure here is not reported, since the new content is
  // already in place.
  if (sync_folder && !parent.empty()) persist::sync_folder(parent);
  ::close(fd);
  return {};
#else
  HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    auto ec = last_win32_error();
    ::DeleteFileW(temp.c_str());
    return std::unexpected(ec);
  }
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    ::DeleteFileW(temp.c_str());
    return std::unexpected(ec);
  };
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return fail(last_win32_error());
    bytes.remove_prefix(written);
  }
  if (!::FlushFileBuffers(file)) return fail(last_win32_error());
  // Closed before the rename: Windows cannot replace a file that is still open, even with delete
  // sharing, so a later writer would fail to replace an earlier writer's file still held open.
  ::CloseHandle(file);
  // Tells `fail` that the handle is already closed, so a failed rename does not close it twice.
  file = INVALID_HANDLE_VALUE;
  // The replace fails while anyone else holds the target open for a moment (a reader, a virus
  // scanner, another writer's rename): try again briefly before giving up.
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) break;
    const DWORD error = ::GetLastError();
    // Only the two codes for a target in use are retried: up to 51 tries with 50 pauses of 2 ms,
    // so about 100 ms or more. Any other error ends the loop at once.
    if (attempt >= 50 || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) {
      return fail(std::error_code(static_cast<int>(error), std::system_category()));
    }
    ::Sleep(2);
  }
  if (sync_folder && !parent.empty()) persist::sync_folder(parent);
  return {};
#endif
}

std::error_code sync_file(const fs::path& path) {
#ifndef _WIN32
  // On Linux a read-only descriptor is enough for fsync.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = last_error();
  ::close(fd);
  return ec;
#else
  // FlushFileBuffers needs a handle with write access, though nothing is written here.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_win32_error();
  std::error_code ec;
  if (!::FlushFileBuffers(file)) ec = last_win32_error();
  ::CloseHandle(file);
  return ec;
#endif
}

// Best effort: errors are dropped, so callers cannot tell whether the flush took place.
void sync_folder(const fs::path& folder) {
#ifndef _WIN32
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
#else
  // A folder opened for writing with backup semantics can be flushed; where it cannot, the
  // rename has already happened.
  HANDLE dir = ::CreateFileW(folder.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir != INVALID_HANDLE_VALUE) {
    ::FlushFileBuffers(dir);
    ::CloseHandle(dir);
  }
#endif
}

std::optional<fs::path> move_corrupt_file_aside(const fs::path& given, Clock& clock) {
  // "dir/name/" still names "name"; a path ending in "." or ".." (or a root) names no file.
  fs::path path = given;
  // "dir/name/" has an empty file name and becomes "dir/name"; a bare root has no relative part
  // and is refused below.
  if (path.filename().empty() && path.has_relative_path()) path = path.parent_path();
  if (path.filename().empty() || path.filename() == "." || path.filename() == ".." || !path.has_relative_path()) {
    return std::nullopt;
  }
  const std::string name = name_text(path);
  const std::string stamp = format_local(clock.wall_now(), "%Y%m%d-%H%M%S");
  // Built from the file's own name, not from the cleaned text in `name`, which serves only the
  // messages.
  const fs::path base = path.parent_path() / fmt::format("{}.corrupt-{}", path.filename().string(), stamp);
  auto log = logger("fenlo_lib::persist");
  std::error_code ec;
  for (int copy = 1; copy <= 1000; ++copy) {
    fs::path target = base;
    // The first try has no suffix; further ones within the same second end in -2, -3 and so on up
    // to -1000.
    if (copy > 1) target += fmt::format("-{}", copy);
    ec = rename_no_replace(path, target);
    if (!ec) {
      log->warn("Moved unreadable {} aside", name);
      return target;
    }
    // Only a taken name is worth another try; any other error would meet the next name as well.
    if (ec != std::errc::file_exists) break;
  }
  log->error("Failed to move unreadable {} aside: {}", name, os_error_text(ec));
  return std::nullopt;
}

// True tells the caller that the path may be saved over: nothing was there, or the content now
// exists under another name. On false the file is still in place and must not be overwritten.
bool preserve_unreadable_file(const fs::path& path, Clock& clock) {
  std::error_code ec;
  // Looks at the entry itself, so a link whose target is gone still counts as present.
  if (!fs::exists(fs::symlink_status(path, ec))) return true;
  if (move_corrupt_file_aside(path, clock)) return true;
  const std::string name = name_text(path);
  const std::string stamp = format_local(clock.wall_now(), "%Y%m%d-%H%M%S");
  const fs::path base = path.parent_path() / fmt::format("{}.corrupt-{}", path.filename().string(), stamp);
  auto log = logger("fenlo_lib::persist");
  for (int copy = 1; copy <= 1000; ++copy) {
    fs::path target = base;
    if (copy > 1) target += fmt::format("-{}", copy);
    ec.clear();
    // A copy only has to read the original, so it can succeed where a rename is refused. With
    // copy_options::none an existing target is an error, never replaced.
    if (fs::copy_file(path, target, fs::copy_options::none, ec)) {
      log->warn("[state] copied unreadable {} aside", name);
      return true;
    }
    if (ec != std::errc::file_exists) break;
  }
  log->error("[state] failed to keep unreadable {}: {}; it is not saved over", name, os_error_text(ec));
  return false;
}

// Answers the whole content or an error, never a part. A file of exactly max_bytes is accepted.
std::expected<std::string, std::error_code> read_file(const fs::path& path, std::size_t max_bytes) {
  const auto too_large = std::make_error_code(std::errc::file_too_large);
#ifndef _WIN32
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  // The size is checked before anything is read, and again while reading: a file that grows
  // under the reader stops at the bound too.
  struct stat st {};
  // A size of 0 proves nothing, as files under /proc report 0 and still have content; the loop
  // below applies the bound to those.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::unexpected(too_large);
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    // `out` never exceeds max_bytes, so the subtraction cannot wrap, whereas adding n to the size
    // could overflow. With a bound of 100000 and 65536 bytes read, up to 34464 more are accepted.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      ::close(fd);
      return std::unexpected(too_large);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
#else
  // Sharing everything lets a writer replace or rename the file while it is being read here.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_win32_error());
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file, &size) && size.QuadPart > 0 && static_cast<std::uint64_t>(size.QuadPart) > max_bytes) {
    ::CloseHandle(file);
    return std::unexpected(too_large);
  }
  std::string out;
  char buf[65536];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(file, buf, sizeof buf, &n, nullptr)) {
      auto ec = last_win32_error();
      ::CloseHandle(file);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    // The same bound as in the POSIX branch, checked before the piece is appended.
    if (n > max_bytes - out.size()) {
      ::CloseHandle(file);
      return std::unexpected(too_large);
    }
    out.append(buf, n);
  }
  ::CloseHandle(file);
  return out;
#endif
}

}  // namespace fenlo::persist
