/*
 * Builds the shared record of one live recording, keeps the current one in a mutex-guarded slot,
 * and runs the pause that follows a rejected token. The slot hands out shared_ptr copies, so a
 * caller's session stays alive after the slot is emptied or refilled. A rejection stores the token
 * in use at that moment; the two sign-in checks compare it with the token held now, and a
 * different one ends the pause.
 */
#include "meeting/live/session.hpp"

#include "base/log.hpp"

namespace fenlo::meeting::live {

LiveSession::LiveSession(LiveSessionStart start, Clock::Instant started)
    : realtime_session_id(std::move(start.realtime_session_id)),
      meeting_id(std::move(start.meeting_id)),
      notebook_id(std::move(start.notebook_id)),
      session_id(std::move(start.session_id)),
      folder_prefix(std::move(start.folder_prefix)),
      secondary_languages(std::move(start.secondary_languages)),
      language(std::move(start.language)),
      started_at(started),
      api(std::move(start.api)),
      capture(std::move(start.capture)),
      diarization(std::move(start.diarization)) {}

void LiveSessionSlot::put(std::shared_ptr<LiveSession> session) {
  // Declared before the lock, so it is destroyed after the unlock: if this was the last reference,
  // the old session's destructor runs without the slot's mutex.
  std::shared_ptr<LiveSession> previous;
  std::lock_guard lock(mutex_);
  previous = std::exchange(current_, std::move(session));
}

std::shared_ptr<LiveSession> LiveSessionSlot::find_live_session(std::string_view session_id) const {
  std::shared_ptr<LiveSession> found;
  {
    std::lock_guard lock(mutex_);
    found = current_;
  }
  // Compared outside the lock, which is enough because `found` keeps the session alive and its
  // session_id is const.
  if (!found || found->session_id != session_id) return nullptr;
  return found;
}

std::shared_ptr<LiveSession> LiveSessionSlot::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::shared_ptr<LiveSession> LiveSessionSlot::take(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  if (!current_ || current_->session_id != session_id) return nullptr;
  return std::exchange(current_, nullptr);
}

void LiveSessionSlot::clear() {
  std::shared_ptr<LiveSession> previous;
  std::lock_guard lock(mutex_);
  previous = std::exchange(current_, nullptr);
}

namespace {
// The token the account of the recording holds now. Without an API context there is no account
// to compare, so no token.
std::optional<std::string> current_owner_token(const LiveSession& live) {
  if (!live.api) return std::nullopt;
  return api::select_token_for_recording_owner(*live.api);
}
}  // namespace

bool is_awaiting_sign_in(LiveSession& live) {
  std::lock_guard lock(live.rejected_token_mutex);
  // An empty field means no pause. That includes a rejection while no token was held, since
  // remember_rejected_token then stores nullopt.
  if (!live.rejected_token) return false;
  return current_owner_token(live) == live.rejected_token;
}

bool resume_after_sign_in(LiveSession& live) {
  // Test and reset share one lock, so of several callers only one gets true for a rejection.
  std::lock_guard lock(live.rejected_token_mutex);
  if (!live.rejected_token) return false;
  if (current_owner_token(live) == live.rejected_token) return false;
  live.rejected_token.reset();
  return true;
}

void remember_rejected_token(LiveSession& live, store::RecordingStore& store) {
  auto token = current_owner_token(live);
  {
    std::lock_guard lock(live.rejected_token_mutex);
    live.rejected_token = std::move(token);
  }
  mark_live_recording_rejected(live, store);
}

void mark_live_recording_rejected(LiveSession& live, store::RecordingStore& store) {
  // Sets and tests the flag in one step, so of two calls that fail together only one goes on.
  if (live.rejected.exchange(true)) return;
  auto log = logger(kCommandsTarget);
  log->warn("[realtime] backend rejected the live recording; it will upload after sign-in");
  if (auto marked = store.mark_automatic_upload(live.session_id); !marked) {
    log->warn("[meeting] could not save automatic recovery marker: {}", marked.error());
  }
}

}  // namespace fenlo::meeting::live
