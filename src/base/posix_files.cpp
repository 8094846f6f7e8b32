/*
 * On Windows, puts a set of POSIX file calls on top of the C runtime's descriptors and Win32
 * handles; on both platforms, opens streams by path and reads file times. Positional reads and
 * writes share one helper, which turns the descriptor into its handle, hands the offset over in an
 * OVERLAPPED, restores the file position and maps the Win32 error to errno. The time functions
 * convert what the system reports into system_clock points and answer nullopt when the query
 * fails.
 */
#include "base/posix_files.hpp"

#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#endif

#ifdef _WIN32
int open(const wchar_t* path, int flags, int mode) {
  // Only the owner's read and write bits count: 0644 gives _S_IREAD | _S_IWRITE, 0444 gives
  // _S_IREAD alone.
  const int pmode = ((mode & 0400) ? _S_IREAD : 0) | ((mode & 0200) ? _S_IWRITE : 0);
  return ::_wopen(path, flags | _O_BINARY, pmode);
}

namespace {

// One positional transfer on the descriptor's handle; the C runtime's own position is put back,
// since an OVERLAPPED offset on a synchronous handle moves the file pointer too.
template <typename Transfer>
ssize_t at_offset(int fd, off_t offset, Transfer transfer) {
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  // Gives -1 on a descriptor that cannot seek, such as a pipe; the restore below is then skipped.
  const __int64 position = ::_lseeki64(fd, 0, SEEK_CUR);
  OVERLAPPED at{};
  const auto wide = static_cast<unsigned long long>(offset);
  at.Offset = static_cast<DWORD>(wide & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(wide >> 32);
  DWORD done = 0;
  const bool ok = transfer(handle, &at, &done);
  // Read before the seek back, which could overwrite the thread's last error.
  const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
  if (position >= 0) ::_lseeki64(fd, position, SEEK_SET);
  if (ok) return static_cast<ssize_t>(done);
  // A read that starts at or past the end fails with this code on Win32, where POSIX answers 0
  // bytes.
  if (error == ERROR_HANDLE_EOF) return 0;
  errno = error == ERROR_DISK_FULL ? ENOSPC : EIO;
  return -1;
}

// One call moves at most 1 GiB: callers loop over short transfers, as with POSIX.
DWORD chunk(std::size_t size) { return static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30)); }

}  // namespace

ssize_t pread(int fd, void* data, std::size_t size, off_t offset) {
  return at_offset(fd, offset, [&](HANDLE h, OVERLAPPED* at, DWORD* done) {
    // A false answer makes at_offset ask GetLastError, so nothing may run between this call and
    // the return.
    return ::ReadFile(h, data, chunk(size), done, at) != 0;
  });
}

ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) {
  return at_offset(fd, offset, [&](HANDLE h, OVERLAPPED* at, DWORD* done) {
    return ::WriteFile(h, data, chunk(size), done, at) != 0;
  });
}

int fsync(int fd) { return ::_commit(fd); }
int mkdir(const wchar_t* path, int /*mode*/) { return ::_wmkdir(path); }
int unlink(const wchar_t* path) { return ::_wunlink(path); }
#endif

namespace fenlo::posix_files {

namespace {
using WallTime = std::chrono::system_clock::time_point;
#ifdef _WIN32
// FILETIME counts 100 ns steps since 1601-01-01.
WallTime from_filetime(const FILETIME& t) {
  const auto ticks = (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  constexpr unsigned long long kUnixEpoch = 116444736000000000ULL;
  // The subtraction is signed, so times before 1970 come out negative. 10,000,000 ticks past the
  // epoch, times 100, are 1,000,000,000 ns, one second.
  const auto since_unix = std::chrono::nanoseconds((static_cast<long long>(ticks) - static_cast<long long>(kUnixEpoch)) * 100);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(since_unix));
}

std::optional<WIN32_FILE_ATTRIBUTE_DATA> attributes(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return data;
}
#endif
}  // namespace

std::FILE* open_stream(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
  // The path constructor is used only to widen the mode string to wchar_t, which _wfopen requires.
  return ::_wfopen(path.c_str(), std::filesystem::path(mode).c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

std::optional<WallTime> creation_time(const std::filesystem::path& path) {
#ifdef _WIN32
  auto data = attributes(path);
  if (!data) return std::nullopt;
  return from_filetime(data->ftCreationTime);
#else
  struct statx sx {};
  // statx can succeed without a birth time; the returned mask tells whether stx_btime was filled
  // in.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(sx.stx_btime.tv_sec) + std::chrono::nanoseconds(sx.stx_btime.tv_nsec)));
  }
  return std::nullopt;
#endif
}

std::optional<WallTime> modification_time(const std::filesystem::path& path) {
#ifdef _WIN32
  auto data = attributes(path);
  if (!data) return std::nullopt;
  return from_filetime(data->ftLastWriteTime);
#else
  struct stat st {};
  // stat follows symbolic links, so a link answers with its target's time.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
#endif
}

}  // namespace fenlo::posix_files
