/*
 * A suspend raises the running capture's stop flag, ends the safeguards, hands the session to the
 * automatic stop, then holds the notifier's thread until capture finishes or five seconds pass,
 * and syncs the files. What it leaves for the resume is one interruption behind the mutex, which
 * the resume takes out and offers if it is recent and nothing records. A suspend with no active
 * capture changes nothing.
 */
#include "meeting/recording/power.hpp"

#include "base/log.hpp"

namespace fenlo::meeting::recording {
namespace {

using desktop::json;

auto log() { return logger("fenlo_lib::meeting::power"); }

json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

json to_json(const SleepInterruption& s) {
  return json{{"reason", "sleep"},
              {"session_id", s.session_id},
              {"platform", optional_text(s.platform)},
              {"title", optional_text(s.title)},
              {"url", optional_text(s.url)},
              {"calendar_invite_id", optional_text(s.calendar_invite_id)}};
}

void PowerHandler::on_power_event(platform::PowerEvent event) {
  switch (event) {
    case platform::PowerEvent::Suspend: on_suspend(); break;
    case platform::PowerEvent::Resume: on_resume(); break;
  }
}

void PowerHandler::on_suspend() {
  std::string session_id;
  std::shared_ptr<std::atomic<bool>> finished;
  {
    std::lock_guard lock(p_.active_capture.mutex);
    auto& active = p_.active_capture.active;
    if (!active) return;
    active->capture_stop_flag->store(true);
    session_id = active->session_id;
    // The shared pointer is copied so that the flag can be polled after the lock is released, even
    // if the slot is emptied meanwhile.
    finished = active->capture_finished;
  }
  auto session = p_.slot.read_recording_session();
  // The slot is read after the capture lock is released, so it may hold another session; the
  // meeting's details then stay empty.
  if (session && session->session_id != session_id) session.reset();
  if (p_.end_recording_safeguards) p_.end_recording_safeguards(session_id);
  if (p_.spawn_auto_stop) p_.spawn_auto_stop(session_id);
  {
    SleepInterruption interruption{.session_id = session_id, .suspended_at = p_.clock.wall_now()};
    if (session) {
      interruption.platform = session->platform;
      interruption.title = session->title;
      interruption.url = session->meeting_url;
      interruption.calendar_invite_id = session->calendar_invite_id;
    }
    std::lock_guard lock(mutex_);
    interruption_ = std::move(interruption);
  }
  // A null flag counts as unfinished and waits the full five seconds.
  const auto deadline = p_.clock.now() + kSuspendTeardownWait;
  while (!(finished && finished->load()) && p_.clock.now() < deadline) p_.clock.sleep_for(kSuspendPoll);
  if (!(finished && finished->load())) {
    log()->warn("[meeting] sleep arrived before capture teardown completed; checkpoint retained");
  }
  p_.store.sync_recording_files(session_id);
}

std::optional<SleepInterruption> PowerHandler::pending_interruption() {
  std::lock_guard lock(mutex_);
  return interruption_;
}

void PowerHandler::on_resume() {
  std::optional<SleepInterruption> interruption;
  {
    std::lock_guard lock(mutex_);
    // Taken out whatever follows, so a second resume offers nothing.
    interruption = std::exchange(interruption_, std::nullopt);
  }
  if (!interruption) return;
  const auto now = p_.clock.wall_now();
  // Exactly 1,800 s still offers; a wall clock set back to before the suspend does not.
  if (now < interruption->suspended_at || now - interruption->suspended_at > kResumeOfferWindow) return;
  if (p_.slot.is_meeting_recording_active()) return;
  log()->info("[meeting] recording was stopped by sleep; offering to resume");
  if (p_.emit) (void)p_.emit(kRecordingInterruptedEvent, to_json(*interruption));
}

}  // namespace fenlo::meeting::recording
