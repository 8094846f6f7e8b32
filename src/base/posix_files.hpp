#pragma once
// The POSIX file calls the recording files are written with (open, positional read and write,
// fsync), and the file times the recording list shows. On Linux they are the C library's own;
// on Windows the same calls over the C runtime's descriptors: binary mode always (a text-mode
// descriptor would turn every 0x0A byte of a WAV into two), UTF-16 paths (fs::path::c_str() is
// wchar_t there, so a non-ASCII folder opens), positional I/O through the handle.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>

#include <cstddef>

// Descriptors are not inherited by child processes; directories cannot be opened as descriptors
// on Windows (NTFS journals directory entries, so there is nothing to fsync).
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0
#endif

// open(2) with a UTF-16 path: always binary; the permission bits are the C runtime's two.
int open(const wchar_t* path, int flags, int mode = 0644);
// pread(2)/pwrite(2): at `offset`, the descriptor's own position left where it was (the WAV
// writer appends with write() between its positional header updates).
ssize_t pread(int fd, void* data, std::size_t size, off_t offset);
ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset);
int fsync(int fd);
int mkdir(const wchar_t* path, int mode);
int unlink(const wchar_t* path);
#else
#include <unistd.h>
#endif

namespace fenlo::posix_files {

// std::fopen of a path: on Windows through its UTF-16 form (the narrow fopen reads the path in
// the ANSI code page, so a folder named in another script would not open).
std::FILE* open_stream(const std::filesystem::path& path, const char* mode);

// When the file was created, where the file system keeps it; nullopt where it does not.
std::optional<std::chrono::system_clock::time_point> creation_time(const std::filesystem::path& path);
// When the file was last written; nullopt when it cannot be read.
std::optional<std::chrono::system_clock::time_point> modification_time(const std::filesystem::path& path);

}  // namespace fenlo::posix_files
