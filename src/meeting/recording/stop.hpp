// The stop of a meeting recording: signals the capture at once, then, holding the recording
// operation lock, ends the session, announces the stop, joins the pipeline, closes the live
// speaker separation and speech-to-text, writes the transcript and notes, and spawns the
// finalization, whose result it answers. Its completion is registered, so a repeated stop (and
// the upload, delete and listing commands) find it while it runs and after it ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "bridge/dispatcher.hpp"
#include "desktop/desktop.hpp"
#include "meeting/capture/pipeline.hpp"
#include "meeting/live/session.hpp"
#include "meeting/recording/finalize.hpp"
#include "meeting/session.hpp"
#include "meeting/store/storage.hpp"

namespace fenlo::meeting::recording {

inline constexpr std::string_view kRecordingStoppedEvent = "meeting-recording-stopped";
inline constexpr std::chrono::seconds kScribeSettlePause{2};

// The running session as the stop announces it.
struct StoppedMeetingSession {
  std::string session_id;
  std::optional<std::string> calendar_invite_id;
  std::optional<std::string> meeting_url;
  std::uint64_t started_at_ms = 0;
};
// Keys in byte order; nothing gives {}.
nlohmann::json stopped_event_payload(const std::optional<StoppedMeetingSession>& session);

// The current meeting session read straight from the slot: the recording while it runs. What a
// stop announces when it is given no reader of its own (the app gives the session commands' one).
std::optional<StoppedMeetingSession> current_meeting_session_stand_in(const RecordingSessionSlot& slot);

struct StopPeers {
  desktop::AppPtr app;
  Runtime& runtime;
  Clock& clock;
  RecordingSessionSlot& slot;
  store::RecordingStore& store;
  live::LiveSessionSlot& live_sessions;
  capture::ActiveCaptureSlot& active_capture;
  FinalizationRegistry& finalizations;
  std::atomic<bool>& detection_recording_active;

  // The session the stop announces. Empty: current_meeting_session_stand_in.
  std::function<std::optional<StoppedMeetingSession>()> current_meeting_session;
  // Ends the recording's safeguards. Empty: none to end.
  std::function<void(std::string_view session_id)> end_recording_safeguards;
  // Tooltip, menu and the tray's refresher. Empty: no tray.
  std::function<void()> refresh_tray;
  // The live speaker separation's end: whether its labels are clean (connected once, nothing
  // lost). Empty: the session's own stream is stopped on the blocking pool.
  std::function<boost::asio::awaitable<bool>(live::LiveSession&)> finish_diarization;
  // The shared speech-to-text stream state goes idle (unless a dictation holds it).
  std::function<void()> release_dictation_stream;
  // The transcript text, and the committed text of the live transcript.
  std::function<std::string()> current_transcript_text;
  std::function<std::string()> committed_transcript_text;
  // Sends the pages the transcript's state. Empty: nothing is sent.
  std::function<void(std::string_view session_id, std::string committed, std::string partial)>
      emit_meeting_transcript_state;
  // What the finalization uses beyond the above (empty: its stand-ins).
  std::function<Result<void>(std::string_view session_id, const api::ApiClient& api, std::string_view notebook_id)>
      sync_recording_folder;
  std::function<void()> spawn_recording_prune;
};

boost::asio::awaitable<FinalizationOutcome> stop_meeting_recording_session(StopPeers& peers, std::string session_id);

// The command `stop_meeting_recording` {sessionId}: a JSON string (or null).
void register_stop_command(bridge::Dispatcher& dispatcher, StopPeers& peers);

}  // namespace fenlo::meeting::recording
