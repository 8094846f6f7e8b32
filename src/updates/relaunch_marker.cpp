/*
 * Keeps a one-word note on disk that tells the next start how to restore the main window. Writing
 * replaces an earlier note; taking it reads and deletes it, and returns the word only while it is
 * fresh.
 */
#include "updates/relaunch_marker.hpp"

#include <fstream>
#include <iterator>

#include "base/strict_json.hpp"

namespace fenlo::updates {

std::optional<std::filesystem::path> quiet_relaunch_marker_path(const std::optional<std::filesystem::path>& data_folder) {
  if (!data_folder || data_folder->empty()) return std::nullopt;
  return *data_folder / "quiet-relaunch";
}

void write_quiet_relaunch_marker(const std::optional<std::filesystem::path>& path, std::string_view word) {
  if (!path) return;
  // Errors are collected here instead of thrown; if the file cannot be opened, the write below
  // does nothing and no marker is left.
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out.write(word.data(), static_cast<std::streamsize>(word.size()));
}

std::optional<std::string> take_quiet_relaunch_marker(const std::optional<std::filesystem::path>& path, Clock& clock,
                                                      std::atomic<bool>& relaunched_quietly) {
  if (!path) return std::nullopt;
  std::error_code ec;
  bool fresh = false;
  auto modified = std::filesystem::last_write_time(*path, ec);
  if (!ec) {
    auto written = std::chrono::file_clock::to_sys(modified);
    auto now = clock.wall_now();
    // A time in the future, as after the clock was set back, counts as stale.
    if (written <= now) fresh = std::chrono::duration_cast<std::chrono::seconds>(now - written) < kMarkerFreshFor;
  }
  std::optional<std::string> text;
  {
    std::ifstream in(*path, std::ios::binary);
    if (in) {
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad() && strict_json::is_valid_utf8(content)) text = std::move(content);
    }
  }
  // Removed even when stale or unreadable, so it cannot affect a later start. The stream above is
  // closed by then, as Windows may refuse to delete an open file.
  std::filesystem::remove(*path, ec);
  if (!text || !fresh) return std::nullopt;
  relaunched_quietly = *text != "focused";
  return text;
}

}  // namespace fenlo::updates
