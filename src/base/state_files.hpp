// State files: whole-file atomic replacement and the quarantine of files that do not parse.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/clock.hpp"

namespace fenlo::persist {

// The data folder `.fenlo` directly inside the user's profile folder, or nothing when the
// profile folder is unknown. Nothing is created here.
std::optional<std::filesystem::path> default_data_folder();

// Makes the data folder private to its owner: created 0700 when missing; an existing one is
// repaired at every start (the folder and every folder below it 0700, every file 0600: recordings,
// transcripts and the webview's storage are nobody else's to read). Links are not followed.
// Errors: the first operating-system error (the rest is still repaired). Nothing on Windows, where
// the profile folder's own access list already keeps other users out.
std::error_code make_data_folder_private(const std::filesystem::path& folder);

// Whether a file can be made in `folder` (created when missing): a probe file is made and removed.
// Errors: the operating system's (a read-only file system, a folder the user may not write).
std::error_code check_folder_writable(const std::filesystem::path& folder);

// "Permission denied (os error 13)": how an operating-system error reads in messages.
std::string os_error_text(const std::error_code& ec);
// os_error_text of the last failed system call; read it before anything else can change errno.
std::string errno_text();

// Writes state files so that a reader, a crash or a power cut only ever sees the old or the new
// content. One writer per process: it owns the sequence number that keeps temporary names
// (".{name}.tmp-{pid}-{seq}") unique; the application context holds it and hands it out.
class FileWriter {
 public:
  FileWriter() = default;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Replaces `path` with `bytes` (creating missing folders). `sync_folder` also flushes the
  // containing folder after the rename. On failure the target is untouched, no temporary file
  // remains, and the error is the operating system's error of the step that failed.
  std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                             std::string_view bytes,
                                                             bool sync_folder);

  // The sequence number the next write will take.
  std::uint64_t next_sequence() const { return sequence_.load(); }

 private:
  std::atomic<std::uint64_t> sequence_{0};
};

// Flushes a written file's bytes to the disk (fsync; FlushFileBuffers on Windows). Errors: the
// operating system's.
std::error_code sync_file(const std::filesystem::path& path);
// Flushes a folder's entries (a rename into it) to the disk, where the system can; best effort.
void sync_folder(const std::filesystem::path& folder);

// Renames a file whose text did not parse to "{name}.corrupt-{YYYYmmdd-HHMMSS}" (local time of
// `clock`) in the same folder and logs "Moved unreadable {} aside". A second copy quarantined
// within the same second gets "-2", "-3", ... after the stamp: an earlier copy is never replaced.
// Returns the new path, or nothing (after logging) when the file could not be moved.
std::optional<std::filesystem::path> move_corrupt_file_aside(const std::filesystem::path& path, Clock& clock);

// Keeps the bytes of an unreadable file that could not be moved aside at load before the first
// save replaces it: moved aside now, or copied aside when it still cannot be moved (on Windows
// another process may hold it without delete sharing). A missing file needs nothing. False, after
// logging the error, when neither worked: the caller must not write over it.
bool preserve_unreadable_file(const std::filesystem::path& path, Clock& clock);

// Renames `from` to `to` unless `to` exists (then std::errc::file_exists): never replaces a file.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads a whole file. Errors: the operating-system error, or std::errc::file_too_large when the
// file holds more than `max_bytes` (nothing is read past the bound).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes = SIZE_MAX);

}  // namespace fenlo::persist
