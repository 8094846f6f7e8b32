// The quiet-relaunch marker: one word in `quiet-relaunch` of the `.fenlo` folder ("visible", "minimized",
// "hidden", "focused" or "tray") that carries the main window's state across a quiet restart.
// It counts only while younger than 120 whole seconds and is deleted whenever it is read.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace fenlo::updates {

inline constexpr std::chrono::seconds kMarkerFreshFor{120};

// `quiet-relaunch` in the `.fenlo` data folder; none without one.
std::optional<std::filesystem::path> quiet_relaunch_marker_path(const std::optional<std::filesystem::path>& data_folder);

// Never fails visibly: a folder or file that cannot be written leaves no marker.
void write_quiet_relaunch_marker(const std::optional<std::filesystem::path>& path, std::string_view word);

// The word of a fresh marker (read on `clock`'s wall time), none otherwise; the file is deleted
// either way. A word sets `relaunched_quietly`, true unless it is "focused".
std::optional<std::string> take_quiet_relaunch_marker(const std::optional<std::filesystem::path>& path, Clock& clock,
                                                      std::atomic<bool>& relaunched_quietly);

}  // namespace fenlo::updates
