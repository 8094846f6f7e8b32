/*
 * Binds the short meeting commands to the bridge dispatcher and implements those whose work is
 * done here. A call reaches a bound body, which reads its arguments, works on the shared
 * SessionCommandParts and answers with JSON or an error text. The system-audio and health commands
 * read the active capture under its slot's mutex, while the notes and account-change commands go
 * through the recording session slot and the store. Where both the capture slot's mutex and the
 * audio switch's mutex are needed, the slot's is taken first.
 */
#include "meeting/recording/session_commands.hpp"

#include <memory>
#include <utility>

#include "api/connection.hpp"
#include "meeting/recording/current_session.hpp"

namespace fenlo::meeting::recording {
namespace {

using bridge::Call;
using bridge::json;

// An event that cannot be sent never changes a command's answer.
void emit_quietly(desktop::App& app, std::string_view event, const json& payload) { (void)app.emit(event, payload); }

Result<json> show_meeting_view_command(const SessionCommandParts& p, const Call& call) {
  show_meeting_view(call.app(), p.bring_main_window_forward);
  return nullptr;
}

Result<json> hide_meeting_view(const SessionCommandParts&, const Call& call) {
  emit_quietly(call.app(), kNavigateEvent, json{{"path", "/"}});
  return nullptr;
}

// Kept on the slot's lock over the write on purpose: the stop snapshots the notes under that lock
// and the files keep an existing notes.txt, so the newest text must be on disk before it can look.
Result<json> set_meeting_notes(const SessionCommandParts& p, const Call& call) {
  const std::string session_id = call.string("sessionId");
  auto written = p.slot.set_notes_and_write(session_id, call.string("text"), [&](std::string_view notes) {
    return p.store.persist_meeting_notes(session_id, notes);
  });
  // A failed write reaches the caller as an error, so the editor is not told that unsaved text was
  // stored.
  if (!written) return fail(written.error());
  return nullptr;
}

// Answers true only for the session the slot holds now, and only once its status is Stopped; an
// empty slot or another id gives false, not an error.
Result<json> is_latest_stopped_meeting(const SessionCommandParts& p, const Call& call) {
  auto session = p.slot.read_recording_session();
  return session && session->session_id == call.string("sessionId") && session->status == RecordingStatus::Stopped;
}

}  // namespace

// The window comes forward first, then the page changes, then the refresh goes out. A failed
// navigate event does not hold back the refresh.
void show_meeting_view(desktop::App& app, const std::function<void(desktop::App&)>& bring_forward) {
  if (bring_forward) bring_forward(app);
  emit_quietly(app, kNavigateEvent, json{{"path", "/meeting"}});
  emit_quietly(app, kMeetingViewRefreshEvent, nullptr);
}

json to_json(const MeetingSystemAudio& audio) {
  return json{{"session_id", audio.session_id}, {"enabled", audio.enabled}};
}

std::optional<MeetingSystemAudio> get_meeting_system_audio(capture::ActiveCaptureSlot& active_capture) {
  std::lock_guard lock(active_capture.mutex);
  const auto& active = active_capture.active;
  // A set stop flag counts as no capture, even though the slot is still filled while the pipeline
  // winds down.
  if (!active || active->capture_stop_flag->load()) return std::nullopt;
  std::lock_guard switch_lock(active->system_audio->mutex);
  return MeetingSystemAudio{.session_id = active->session_id, .enabled = active->system_audio->enabled};
}

// Changes the switch only if the named session is still the active capture and is not stopping, so
// a late click cannot alter the recording that followed it.
Result<MeetingSystemAudio> set_meeting_system_audio(const SessionCommandParts& p, std::string_view session_id,
                                                    bool enabled) {
  {
    std::lock_guard lock(p.active_capture.mutex);
    const auto& active = p.active_capture.active;
    if (!active || active->session_id != session_id || active->capture_stop_flag->load()) {
      return fail(std::string(kRecordingSessionChanged));
    }
    std::lock_guard switch_lock(active->system_audio->mutex);
    // Asking for the current state succeeds but has no side effects: with enabled true and
    // generation 4, another true leaves 4, while false makes it 5 and updates the capture's stats.
    if (active->system_audio->enabled != enabled) {
      active->system_audio->enabled = enabled;
      ++active->system_audio->generation;
      capture::set_system_audio_active(*active->capture, enabled, p.clock.now());
      if (p.note_speech_activity) p.note_speech_activity(session_id);
    }
  }
  return MeetingSystemAudio{.session_id = std::string(session_id), .enabled = enabled};
}

// The slot's mutex is held through the computation, so the capture cannot be swapped out of the
// slot while its stats are read.
std::optional<capture::CaptureHealth> get_meeting_capture_health(capture::ActiveCaptureSlot& active_capture, Clock& clock) {
  std::lock_guard lock(active_capture.mutex);
  const auto& active = active_capture.active;
  if (!active) return std::nullopt;
  return capture::compute_capture_health(*active->capture, active->session_id, clock.now());
}

// Marks an account change as under way for `window` and names the session that holds it up, if
// there is one. The label stays set on return, also when a session is named, and
// start_meeting_recording refuses to start while it is set.
Result<std::optional<std::string>> begin_meeting_account_change(const SessionCommandParts& p,
                                                                std::string_view window, std::string_view token) {
  // The token is decoded before the label is touched, so an unreadable token leaves no change
  // marked as under way.
  auto owner = api::decode_recording_owner_from_token(token);
  if (!owner) return fail(owner.error());
  // Held to the end, over the load from disk: no start and no other change may come between.
  auto marker = p.account_change.hold();
  if (marker.label()) return fail(std::string(kAccountChangeAlreadyInProgress));
  marker.label() = std::string(window);

  auto session = p.slot.read_recording_session();
  if (!session) return std::optional<std::string>();
  auto recording = p.store.load_recording(session->session_id);
  // True only for a recording that loads, has no uploaded meeting id and belongs to the account in
  // the token. One that fails to load or has another owner does not count here, though a busy slot
  // still does.
  const bool unsaved_here =
      recording && !recording->uploaded_meeting_id && recording->owner && *recording->owner == *owner;
  if (p.slot.is_recording_busy() || unsaved_here) return std::optional<std::string>(session->session_id);
  return std::optional<std::string>();
}

void register_session_commands(bridge::Dispatcher& d, SessionCommandParts parts) {
  // Each bound body keeps its own reference to this one immutable copy, so the hooks and
  // references in it stay reachable after this function returns.
  auto shared = std::make_shared<const SessionCommandParts>(std::move(parts));
  auto bind = [&](std::string_view name, Result<json> (*body)(const SessionCommandParts&, const Call&)) {
    d.bind(name, [shared, body](const Call& call) { return body(*shared, call); });
  };
  bind("show_meeting_view", show_meeting_view_command);
  bind("hide_meeting_view", hide_meeting_view);
  bind("set_meeting_notes", set_meeting_notes);
  bind("is_latest_stopped_meeting", is_latest_stopped_meeting);
  d.bind("get_meeting_system_audio", [shared](const Call&) -> Result<json> {
    auto audio = get_meeting_system_audio(shared->active_capture);
    return audio ? to_json(*audio) : json(nullptr);
  });
  d.bind("set_meeting_system_audio", [shared](const Call& call) -> Result<json> {
    const std::string session_id = call.string("sessionId");
    auto audio = set_meeting_system_audio(*shared, session_id, call.get("enabled")->get<bool>());
    if (!audio) return fail(audio.error());
    // Sent after the setter has released both mutexes, and also when the switch already had the
    // requested value.
    emit_quietly(call.app(), kAudioSourcesChangedEvent, to_json(*audio));
    return to_json(*audio);
  });
  d.bind("get_current_committed_transcript", [shared](const Call&) -> Result<json> {
    return shared->committed_transcript ? shared->committed_transcript() : std::string();
  });
  d.bind("get_meeting_capture_health", [shared](const Call&) -> Result<json> {
    auto health = get_meeting_capture_health(shared->active_capture, shared->clock);
    return health ? json(to_json(*health)) : json(nullptr);
  });
  d.bind("get_current_meeting_session", [shared](const Call&) -> Result<json> {
    auto current = get_current_meeting_session(shared->slot, shared->live_sessions, shared->store);
    return current ? to_json(*current) : json(nullptr);
  });
  d.bind("begin_meeting_account_change", [shared](const Call& call) -> Result<json> {
    auto held = begin_meeting_account_change(*shared, call.window(), call.string("token"));
    if (!held) return fail(held.error());
    return *held ? json(**held) : json(nullptr);
  });
  if (shared->runtime) {
    d.bind_deferred("wait_for_meeting_uploads", [shared](const Call&, bridge::Reply reply) {
      // The lambda captures nothing and takes its state as parameters: those are copied into the
      // coroutine's frame, whereas captures would die with the temporary lambda at the first
      // suspension.
      shared->runtime->spawn([](std::shared_ptr<const SessionCommandParts> p,
                                bridge::Reply reply) -> boost::asio::awaitable<void> {
        // If the running upload ends after 12 seconds, the permit arrives and the answer is null;
        // if it is still running after kUploadWait, 30 seconds, there is no permit and the answer
        // is kUploadStillRunning.
        auto permit = co_await p->upload_lock.acquire_async(
            p->clock, std::chrono::duration_cast<Clock::Duration>(kUploadWait), p->runtime->blocking_executor());
        // The permit goes back before the answer: this only waits for the uploads under way to
        // end, and the caller may start one as soon as it hears.
        const bool free = permit.has_value();
        permit.reset();
        reply(free ? Result<json>(nullptr) : Result<json>(fail(std::string(kUploadStillRunning))));
      }(shared, std::move(reply)));
    });
  }
}

}  // namespace fenlo::meeting::recording
