// The recording room as a plugin: owns what every recording of the app's life shares (the store of
// recordings, the session slot with its operation lock, the running finalizations, the upload
// lock and the slot of the live session), builds what the start, the stop and the uploads use
// over them and the rooms below, and registers the commands over them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/foreground.hpp"
#include "base/clock.hpp"
#include "base/state_files.hpp"
#include "bridge/module.hpp"
#include "meeting/capture/module.hpp"
#include "meeting/live/session.hpp"
#include "meeting/module.hpp"
#include "meeting/live/module.hpp"
#include "meeting/recording/local_commands.hpp"
#include "meeting/recording/overlay.hpp"
#include "meeting/recording/power.hpp"
#include "meeting/recording/safeguards.hpp"
#include "meeting/recording/session_commands.hpp"
#include "meeting/recording/start.hpp"
#include "meeting/recording/stop.hpp"
#include "meeting/recording/upload_commands.hpp"
#include "meeting/session.hpp"
#include "meeting/store/storage.hpp"
#include "meeting/upload/folder_sync.hpp"
#include "platform/audio_host.hpp"
#include "platform/platform.hpp"
#include "stt/module.hpp"

namespace fenlo::meeting::recording {

// What the program's own window gives the parts below: `main` brought forward as
// focus_main_window does it, and the area of every monitor the application knows (none without one).
std::function<void(desktop::App&)> main_window_forward(app::WindowState& window_state, app::ForegroundControl& foreground);
std::function<std::vector<desktop::Monitor>()> app_monitors(desktop::AppPtr app);

struct ModuleParts {
  // `.fenlo`, or nothing when the profile folder is unknown (no recording can be stored then).
  std::optional<std::filesystem::path> data_folder;
  persist::FileWriter& writer;
  Clock& clock;
  platform::Platform* platform = nullptr;
  // The rooms below whose parts a recording's start, stop and upload use.
  meeting::Module& meeting;
  capture::Module& capture;
  live::LiveModule& live;
  // The speech-to-text stream a recording takes over, with the live transcript it keeps.
  stt::Module& stt;
  const api::ApiConnection& api;
  // The update restart's reservation, which a recording's start holds and an upload checks.
  app::RestartReservation& restart;
  // The clock as the capture pipeline and the live speaker separation keep it.
  std::shared_ptr<Clock> shared_clock;
  std::shared_ptr<platform::Host> audio_host;
  DiagnosticLog* diagnostic_log = nullptr;
  // Where the recording's live transcription connects: the endpoint the program read at start.
  stt::ScribeEndpoint scribe_endpoint;
  // What the start and stop ask of the dictation and the tray (rooms above this one); empty: no
  // dictation runs, no tray meeting is found, nothing is refreshed.
  std::function<bool()> is_dictation_active;
  std::function<std::optional<CalendarMeeting>(std::string_view invite_id)> find_tray_meeting;
  std::function<void()> refresh_tray;
  // The account-change marker of the window state; none leaves the session commands unbound.
  app::AccountChangeOwner* account_change = nullptr;
  // Where wait_for_meeting_uploads waits and the start, stop and upload run; none of it, of the
  // account-change marker or of the settings leaves those three unanswered.
  Runtime* runtime = nullptr;
  // show_meeting_view's first step: `main` shown, restored, foregrounded and focused.
  std::function<void(desktop::App&)> bring_main_window_forward;
  // The meeting overlay's window; with any of these missing the overlay is not built.
  desktop::AppPtr app;
  app::WindowState* window_state = nullptr;
  settings::SettingsStore* settings = nullptr;
  // Every monitor the overlay's saved position may lie on; none reads the primary one only.
  std::function<std::vector<desktop::Monitor>()> monitors;
  // What the safeguards ask of the meeting detection (built after this module); none: no window
  // matches, the microphone's use is unknown.
  std::function<std::optional<settings::MeetingApplication>(const MeetingRecordingStartArgs&)> find_call_app;
  std::function<MicUseState(const settings::MeetingApplication&)> mic_use_by_app;
  std::function<MicUseState()> mic_use_state;
  // Where the suspend and resume handler registers; none leaves sleep unhandled.
  platform::SleepNotifications* sleep_notifications = nullptr;
};

// One step of the start-up order that the recording room takes at its own place in the list.
class StartStep final : public bridge::Module {
 public:
  StartStep(std::string_view name, std::function<void()> step) : name_(name), step_(std::move(step)) {}
  std::string_view name() const override { return name_; }
  void start() override {
    if (step_) step_();
  }

 private:
  std::string_view name_;
  std::function<void()> step_;
};

class Module final : public bridge::Module {
 public:
  explicit Module(ModuleParts parts);

  std::string_view name() const override { return "meeting/recording"; }
  void register_commands(bridge::Dispatcher& dispatcher) override;
  // Ends the safeguards watchdogs still running and waits for them (bounded).
  void stop() override;
  ~Module() override { stop(); }
  std::vector<std::string_view> events() const override {
    std::vector<std::string_view> sent;
    if (start_peers_) sent.push_back(kRecordingStartedEvent);
    if (stop_peers_) sent.push_back(kRecordingStoppedEvent);
    if (upload_peers_ && !account_change_) sent.push_back(kMeetingViewRefreshEvent);
    // app://navigate too, whose one named sender is the tray.
    if (account_change_) sent.insert(sent.end(), {kMeetingViewRefreshEvent, kAudioSourcesChangedEvent});
    if (overlay_) sent.push_back(kMeetingHoverEvent);
    if (safeguard_peers_) sent.insert(sent.end(), {kSafeguardsEvent, kAutoStoppedEvent});
    if (power_) sent.push_back(kRecordingInterruptedEvent);
    return sent;
  }

  store::RecordingStore& store() { return store_; }
  RecordingSessionSlot& slot() { return slot_; }
  FinalizationRegistry& finalizations() { return finalizations_; }
  UploadLock& upload_lock() { return upload_lock_; }
  upload::FolderLock& folder_lock() { return folder_lock_; }
  RecordingPrune& prune() { return prune_; }
  live::LiveSessionSlot& live_sessions() { return live_sessions_; }
  capture::ActiveCaptureSlot& active_capture() { return active_capture_; }
  // What the start calls; tests replace the hooks of features this build does not have yet.
  // None when the parts for it were not given.
  StartPeers* start_peers() { return start_peers_.get(); }
  // What the stop runs with, for the other callers of stop_meeting_recording_session (the
  // automatic stop, the quit path); none when the parts for it were not given.
  StopPeers* stop_peers() { return stop_peers_.get(); }
  // None when the parts for its window were not given.
  MeetingOverlay* overlay() { return overlay_ ? &*overlay_ : nullptr; }
  SafeguardsState& safeguards() { return safeguards_; }
  // The start's calls into the safeguards (nothing when they are not built).
  void begin_recording_safeguards(std::string_view session_id, const MeetingRecordingStartArgs& args,
                                  std::optional<std::int64_t> calendar_end_ms);
  void end_recording_safeguards(std::string_view session_id) { safeguards_.end(session_id); }
  void note_speech_activity(std::string_view session_id) { safeguards_.note_speech_activity(session_id); }
  void run_recording_safeguards(std::string_view session_id, capture::CaptureFlags flags);
  void register_sleep_notifications();
  // The recording's stop as the automatic stop runs it; fails without a stop.
  boost::asio::awaitable<Result<void>> stop_recording_session(std::string session_id);
  // The setup step that builds the hidden overlay window.
  bridge::Module& overlay_step() { return overlay_step_; }
  // The setup step that registers for the system's sleep and wake-up notices.
  bridge::Module& sleep_step() { return sleep_step_; }
  // The setup step that starts the retention sweep of the recordings.
  bridge::Module& prune_step() { return prune_step_; }
  PowerHandler* power() { return power_.get(); }

 private:
  // The start's, the stop's and the upload's peers over this module's parts and those given.
  void build_peers(ModuleParts& parts);
  platform::Platform* platform_;
  store::RecordingStore store_;
  RecordingSessionSlot slot_;
  FinalizationRegistry finalizations_;
  UploadLock upload_lock_;
  upload::FolderLock folder_lock_;
  RecordingPrune prune_;
  live::LiveSessionSlot live_sessions_;
  capture::ActiveCaptureSlot active_capture_;
  std::unique_ptr<StartPeers> start_peers_;
  std::unique_ptr<StopPeers> stop_peers_;
  std::unique_ptr<UploadCommandPeers> upload_peers_;
  app::AccountChangeOwner* account_change_;
  Runtime* runtime_;
  Clock& clock_;
  stt::Module& stt_;
  std::function<void(desktop::App&)> bring_main_window_forward_;
  settings::SettingsStore* settings_;
  std::function<std::optional<settings::MeetingApplication>(const MeetingRecordingStartArgs&)> find_call_app_;
  SafeguardsState safeguards_;
  std::optional<SafeguardsPeers> safeguard_peers_;
  std::stop_source watchdog_shutdown_;
  std::mutex watchdogs_mutex_;
  std::condition_variable watchdogs_ended_;
  int watchdogs_ = 0;
  std::optional<MeetingOverlay> overlay_;
  StartStep overlay_step_;
  platform::SleepNotifications* sleep_notifications_;
  // Shared so that a notice arriving while the core goes down finds it gone rather than freed.
  std::shared_ptr<PowerHandler> power_;
  StartStep sleep_step_;
  StartStep prune_step_;
};

}  // namespace fenlo::meeting::recording
