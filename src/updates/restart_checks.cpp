/*
 * Turns the callbacks a caller supplies into two yes-or-no answers, and takes an empty callback as
 * a reason to refuse. The quiet-moment test compares versions first, then runs the restart
 * condition through its own `restart_safe` callback, and only after that looks at idle time,
 * microphone and meetings.
 */
#include "updates/restart_checks.hpp"

namespace fenlo::updates {
namespace {

// For checks where true permits the restart. Those where true forbids it test for emptiness
// themselves, since an empty one would read here as no objection.
bool ask(const std::function<bool()>& check) { return check && check(); }

}  // namespace

bool is_restart_safe(const RestartSafety& s) {
  if (!s.meeting_recording || s.meeting_recording()) return false;
  if (!ask(s.recording_operation_free)) return false;
  if (!s.uploads_in_progress || s.uploads_in_progress()) return false;
  return ask(s.dictation_idle);
}

bool uploads_in_progress(meeting::recording::UploadLock& upload_lock, const meeting::FinalizationRegistry& registry) {
  if (!upload_lock.probe()) return true;
  return !registry.running_finalization_ids().empty();
}

bool is_quiet_moment(const QuietMomentPeers& p) {
  auto downloaded = p.downloaded_version ? p.downloaded_version() : std::nullopt;
  if (!downloaded) return false;
  auto failed = p.failed_quiet_update_version ? p.failed_quiet_update_version() : std::nullopt;
  // A version that failed is not tried again, but a newer one is: 1.4 failed and 1.5 downloaded
  // goes on.
  if (failed && *failed == *downloaded) return false;
  if (!ask(p.restart_safe)) return false;
  auto idle = p.idle_time ? p.idle_time() : std::nullopt;
  // Exactly 600,000 ms of idleness is enough; 599,999 ms or an unknown time is not.
  if (!idle || *idle < kQuietIdleTime) return false;
  if (!p.microphone_in_use || p.microphone_in_use()) return false;
  if (!p.meeting_starts_within || p.meeting_starts_within(kQuietMeetingWindow)) return false;
  return true;
}

}  // namespace fenlo::updates
