// What decides whether the app may restart for an update now: the restart-safe condition (no
// recording, no recording start or stop, no upload, no dictation) and, for a restart nobody
// asked for, the quiet moment.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "meeting/recording/local_commands.hpp"
#include "meeting/session.hpp"

namespace fenlo::updates {

// Each check reads its owner under the owner's own lock; they are asked in this order and the
// first that fails ends the test. An empty check counts as failing.
struct RestartSafety {
  std::function<bool()> meeting_recording;           // a session whose status is recording
  std::function<bool()> recording_operation_free;    // the recording operation lock is free
  std::function<bool()> uploads_in_progress;
  std::function<bool()> dictation_idle;
};
bool is_restart_safe(const RestartSafety& safety);

// An upload holds the upload lock, or a finalization has not completed.
bool uploads_in_progress(meeting::recording::UploadLock& upload_lock, const meeting::FinalizationRegistry& registry);

inline constexpr std::chrono::milliseconds kQuietIdleTime{600'000};
inline constexpr std::chrono::seconds kQuietMeetingWindow{600};

struct QuietMomentPeers {
  std::function<std::optional<std::string>()> downloaded_version;
  std::function<std::optional<std::string>()> failed_quiet_update_version;
  std::function<bool()> restart_safe;
  // Time since the user's last input; none when the system cannot tell.
  std::function<std::optional<std::chrono::milliseconds>()> idle_time;
  std::function<bool()> microphone_in_use;
  std::function<bool(std::chrono::seconds)> meeting_starts_within;
};
// Whether a downloaded update may be installed without asking anyone.
bool is_quiet_moment(const QuietMomentPeers& peers);

}  // namespace fenlo::updates
