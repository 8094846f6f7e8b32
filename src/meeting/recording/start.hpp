// The start of a meeting recording: the guards, the recording session and its folder, the capture
// pipeline, and the live side afterwards. A failure of the live side never fails the start: the
// recording then stays local.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/connection.hpp"
#include "app/shell_services.hpp"
#include "app/window_state.hpp"
#include "base/runtime.hpp"
#include "bridge/dispatcher.hpp"
#include "meeting/capture/commands.hpp"
#include "meeting/capture/pipeline.hpp"
#include "meeting/live/session.hpp"
#include "meeting/session.hpp"
#include "meeting/store/storage.hpp"
#include "settings/settings.hpp"

namespace fenlo::meeting::recording {

inline constexpr std::string_view kRecordingStartedEvent = "meeting-recording-started";
inline constexpr std::string_view kOperationUnderWay = "a meeting recording is starting or stopping";
inline constexpr std::string_view kAccountChangeInProgress = "account change in progress";
inline constexpr std::string_view kRecordingAlreadyActive = "a recording session is already active";
inline constexpr std::string_view kTranscriptionAlreadyActive = "a transcription session is already active";
inline constexpr std::string_view kNotSignedIn = "not signed in";
inline constexpr std::string_view kAccountServerChanging = "account server is changing; try starting the recording again";
inline constexpr std::string_view kRecordingSessionMissing = "recording session missing";
inline constexpr std::chrono::seconds kStartLockWait{20};

// The start's arguments as the interface passes them.
struct MeetingRecordingStartArgs {
  std::optional<std::string> platform;
  std::optional<std::string> title;
  std::optional<std::string> token;
  std::optional<std::string> folder_prefix;
  std::optional<std::string> api_version;
  std::optional<std::string> language;
  std::optional<std::vector<std::string>> secondary_languages;
  std::optional<std::string> meeting_url;
  std::optional<std::string> calendar_invite_id;
  std::optional<std::string> initial_notes;
  std::optional<std::string> detection_id;
  std::optional<std::int64_t> calendar_end_ms;
  std::optional<std::int64_t> calendar_start_ms;
  std::optional<bool> record_system_audio;
};
MeetingRecordingStartArgs start_args_from_call(const bridge::Call& call);

struct MeetingRecordingStart {
  std::string session_id;
  std::optional<std::string> meeting_id;
};
bridge::json to_json(const MeetingRecordingStart& start);

struct CalendarMeeting {
  std::int64_t start_ms = 0;
  std::optional<std::int64_t> end_ms;
};

// What the live setup hands back: the service's meeting id, nothing, or an error text.
using LiveSetupOutcome = Result<std::optional<std::string>>;

// What the start uses of the rest of the app. Hooks left empty do nothing (features that later
// work adds: safeguards, overlay, tray, meeting view, live setup, transcript emitter).
struct StartPeers {
  desktop::AppPtr app;
  Runtime& runtime;
  Clock& clock;
  RecordingSessionSlot& slot;
  store::RecordingStore& store;
  live::LiveSessionSlot& live_sessions;
  capture::ActiveCaptureSlot& active_capture;
  settings::SettingsStore& settings;
  const api::ApiConnection& api;
  app::AccountChangeOwner& account_change;
  capture::CaptureCommandState& capture_state;
  std::atomic<bool>& detection_recording_active;
  std::atomic<bool>& meeting_prompt_dismissed;
  // The pipeline's environment without the microphone name and meter (taken from capture_state).
  std::function<capture::CaptureEnv()> capture_env;

  std::function<Result<app::RestartReservation::Hold>(desktop::App&)> block_recording_during_restart;
  std::function<bool()> is_dictation_active;
  std::function<bool()> is_transcription_stream_active;
  std::function<void()> reset_dictation_stream;
  std::function<void()> reset_transcript_buffers;
  std::function<std::optional<CalendarMeeting>(std::string_view invite_id)> find_tray_meeting;
  std::function<void(std::string_view session_id, const MeetingRecordingStartArgs&, std::optional<std::int64_t> end)>
      begin_recording_safeguards;
  std::function<void(std::string_view session_id)> end_recording_safeguards;
  std::function<void(std::string_view session_id, capture::CaptureFlags flags)> run_recording_safeguards;
  std::function<void()> show_recording_overlay;
  std::function<void()> refresh_tray;
  std::function<boost::asio::awaitable<LiveSetupOutcome>(std::string_view session_id, const MeetingRecordingStartArgs&,
                                                         std::string language, std::shared_ptr<capture::CaptureStats>)>
      set_up_live_session;
  std::function<void(std::string_view session_id, std::shared_ptr<std::atomic<bool>> stop)> run_transcript_state_emitter;
  std::function<Result<void>()> show_meeting_view;
  // How the pipeline thread is made; empty spawns the real one. Tests make the system refuse it.
  std::function<Result<capture::CapturePipeline>(std::string session_id, capture::CaptureFlags, capture::LocalRecording,
                                        std::shared_ptr<capture::CaptureStats>, std::shared_ptr<capture::SystemAudioSwitch>, capture::CaptureEnv)>
      spawn_pipeline;
};

boost::asio::awaitable<Result<MeetingRecordingStart>> start_meeting_recording(StartPeers& peers,
                                                                              MeetingRecordingStartArgs args);

}  // namespace fenlo::meeting::recording
