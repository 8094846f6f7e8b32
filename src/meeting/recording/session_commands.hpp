// The short commands the meeting view, the notes editor, the microphone picker and the
// account-change flow call while a recording runs or just after it, plus the wait for uploads
// that fences an account change.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/window_state.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "bridge/dispatcher.hpp"
#include "meeting/capture/pipeline.hpp"
#include "meeting/live/session.hpp"
#include "meeting/recording/local_commands.hpp"
#include "meeting/session.hpp"
#include "meeting/store/storage.hpp"

namespace fenlo::meeting::recording {

inline constexpr std::string_view kAccountChangeAlreadyInProgress = "account change already in progress";
inline constexpr std::string_view kUploadStillRunning = "recording upload is still running; retry the account change";
inline constexpr std::chrono::seconds kUploadWait{30};
inline constexpr std::string_view kNavigateEvent = "app://navigate";
inline constexpr std::string_view kAudioSourcesChangedEvent = "meeting-audio-sources-changed";

struct MeetingSystemAudio {
  std::string session_id;
  bool enabled = false;
};
desktop::json to_json(const MeetingSystemAudio& audio);

// What the commands read and the few hooks into features built elsewhere; all of it outlives the
// dispatcher's bodies.
struct SessionCommandParts {
  store::RecordingStore& store;
  RecordingSessionSlot& slot;
  live::LiveSessionSlot& live_sessions;
  capture::ActiveCaptureSlot& active_capture;
  UploadLock& upload_lock;
  app::AccountChangeOwner& account_change;
  Clock& clock;
  // Where the wait for uploads sleeps; none leaves wait_for_meeting_uploads unbound.
  Runtime* runtime = nullptr;
  // The committed text of the live transcript; none answers the empty text.
  std::function<std::string()> committed_transcript;
  // Shows, restores, foregrounds and focuses `main` when it exists; none skips that step.
  std::function<void(desktop::App&)> bring_main_window_forward;
  // The safeguards' silence rule counts from a switch of the system audio; none does nothing.
  std::function<void(std::string_view session_id)> note_speech_activity;
};

// Brings `main` forward (when `bring_forward` is given) on the meeting page and has the pages read
// the meeting again; events that cannot be sent change nothing.
void show_meeting_view(desktop::App& app, const std::function<void(desktop::App&)>& bring_forward);

// The system-audio switch of the running capture; nothing once a stop has begun.
std::optional<MeetingSystemAudio> get_meeting_system_audio(capture::ActiveCaptureSlot& active_capture);
Result<MeetingSystemAudio> set_meeting_system_audio(const SessionCommandParts& parts, std::string_view session_id,
                                                    bool enabled);
// The capture health of the running capture, also after its stop flag is set.
std::optional<capture::CaptureHealth> get_meeting_capture_health(capture::ActiveCaptureSlot& active_capture, Clock& clock);
// The id of the recording that must be stopped or uploaded before the account changes, or none.
Result<std::optional<std::string>> begin_meeting_account_change(const SessionCommandParts& parts,
                                                                std::string_view window, std::string_view token);

// show_meeting_view, hide_meeting_view, set_meeting_notes, get/set_meeting_system_audio,
// is_latest_stopped_meeting, get_current_committed_transcript, get_meeting_capture_health,
// get_current_meeting_session, begin_meeting_account_change, wait_for_meeting_uploads.
void register_session_commands(bridge::Dispatcher& dispatcher, SessionCommandParts parts);

}  // namespace fenlo::meeting::recording
