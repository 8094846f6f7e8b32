// The file names of a recording folder and the small path helpers that the store's sources
// (files, folders, ids) share. Only those sources include it; callers use storage.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/clock.hpp"
#include "base/posix_files.hpp"
#include "base/result.hpp"
#include "base/state_files.hpp"

namespace fenlo::meeting::store {

// The retention sweep also uses this file's modification time when the metadata holds no upload
// time.
inline constexpr const char* kMetaFile = "meta.json";
inline constexpr const char* kMixedFile = "mixed.wav";
inline constexpr const char* kNotesFile = "notes.txt";
inline constexpr const char* kTranscriptFile = "transcript.txt";
inline constexpr const char* kFolderFile = "folder.json";
inline constexpr const char* kAutomaticUploadFile = "automatic-upload";
inline constexpr const char* kUnreadableMeta = "meta.json.unreadable";

inline std::string os_text(const std::error_code& ec) { return persist::os_error_text(ec); }
using persist::errno_text;

// Hands the error of one Result to a function that returns a Result of another type. Call it only
// on a failed result, since error() needs one.
template <typename T>
std::unexpected<std::string> pass(const Result<T>& r) {
  return std::unexpected(r.error());
}

// Follows links, and any error, including a missing file, reads as false.
inline bool regular_file_at(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// The folder's own name ("abc" for ".../abc/").
inline std::string folder_name(const std::filesystem::path& dir) {
  std::filesystem::path p = dir;
  // A trailing slash leaves the last component empty, so the parent is the folder itself.
  if (p.filename().empty() && p.has_relative_path()) p = p.parent_path();
  return p.filename().string();
}

inline std::optional<Clock::WallTime> creation_time(const std::filesystem::path& p) { return posix_files::creation_time(p); }

inline std::optional<Clock::WallTime> modification_time(const std::filesystem::path& p) { return posix_files::modification_time(p); }

// Whether `file` (links resolved) lies inside `dir`.
inline bool lies_inside(const std::filesystem::path& dir, const std::filesystem::path& file) {
  std::error_code ec;
  // canonical needs both paths to exist, so a missing one counts as not inside.
  std::filesystem::path base = std::filesystem::canonical(dir, ec);
  if (ec) return false;
  std::filesystem::path target = std::filesystem::canonical(file, ec);
  if (ec) return false;
  auto b = base.begin();
  auto t = target.begin();
  // Compares whole components, so "/a/rec" does not contain "/a/recordings/x" as a text prefix
  // would.
  for (; b != base.end(); ++b, ++t) {
    if (t == target.end() || *b != *t) return false;
  }
  // Something must remain after the base, so the folder does not lie inside itself.
  return t != target.end();
}

// Matches whole components only: "a/../b" is true, "a..b" is false.
inline bool has_dot_dot(const std::filesystem::path& p) {
  for (const auto& part : p) {
    if (part == "..") return true;
  }
  return false;
}

// Best effort: a path that cannot be opened is skipped and no failure is reported. `flags` must
// supply the access mode.
inline void sync_path(const std::filesystem::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
}  // namespace fenlo::meeting::store
