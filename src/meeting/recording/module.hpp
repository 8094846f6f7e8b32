// The recording room as a plugin: owns what every recording of the app's life shares (the store of
// recordings, the session slot with its operation lock, the running finalizations, the upload
// lock and the slot of the live session) and registers the commands over them.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "base/state_files.hpp"
#include "bridge/module.hpp"
#include "meeting/live/session.hpp"
#include "meeting/recording/local_commands.hpp"
#include "meeting/recording/overlay.hpp"
#include "meeting/recording/session_commands.hpp"
#include "meeting/recording/start.hpp"
#include "meeting/session.hpp"
#include "meeting/storage.hpp"
#include "platform/platform.hpp"

namespace fenlo::meeting::recording {

struct ModuleParts {
  // `.fenlo`, or nothing when the profile folder is unknown (no recording can be stored then).
  std::optional<std::filesystem::path> data_folder;
  persist::FileWriter& writer;
  Clock& clock;
  platform::Platform* platform = nullptr;
  // What the start uses of the rest of the app, built when the commands are registered (the parts
  // it names are built after this module); none leaves the start unanswered.
  std::function<std::unique_ptr<StartPeers>(class Module&)> start_peers;
  // The account-change marker of the window state; none leaves the session commands unbound.
  AccountChangeOwner* account_change = nullptr;
  // Where wait_for_meeting_uploads waits.
  Runtime* runtime = nullptr;
  // The committed text of the live transcript (owned by the dictation's stream).
  std::function<std::string()> committed_transcript;
  // show_meeting_view's first step: `main` shown, restored, foregrounded and focused.
  std::function<void(desktop::App&)> bring_main_window_forward;
  // The meeting overlay's window; with any of these missing the overlay is not built.
  desktop::AppPtr app;
  WindowState* window_state = nullptr;
  settings::SettingsStore* settings = nullptr;
  // Every monitor the overlay's saved position may lie on; none reads the primary one only.
  std::function<std::vector<desktop::Monitor>()> monitors;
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
  void register_commands(commands::Dispatcher& dispatcher) override;
  std::vector<std::string_view> events() const override {
    std::vector<std::string_view> sent;
    if (make_start_peers_) sent.push_back(kRecordingStartedEvent);
    // app://navigate too, whose one named sender is the tray.
    if (account_change_) sent.insert(sent.end(), {kMeetingViewRefreshEvent, kAudioSourcesChangedEvent});
    if (overlay_) sent.push_back(kMeetingHoverEvent);
    return sent;
  }

  RecordingStore& store() { return store_; }
  RecordingSessionSlot& slot() { return slot_; }
  FinalizationRegistry& finalizations() { return finalizations_; }
  UploadLock& upload_lock() { return upload_lock_; }
  LiveSessionSlot& live_sessions() { return live_sessions_; }
  ActiveCaptureSlot& active_capture() { return active_capture_; }
  // None when the parts for its window were not given.
  MeetingOverlay* overlay() { return overlay_ ? &*overlay_ : nullptr; }
  // The setup step that builds the hidden overlay window.
  bridge::Module& overlay_step() { return overlay_step_; }

 private:
  platform::Platform* platform_;
  RecordingStore store_;
  RecordingSessionSlot slot_;
  FinalizationRegistry finalizations_;
  UploadLock upload_lock_;
  LiveSessionSlot live_sessions_;
  ActiveCaptureSlot active_capture_;
  std::function<std::unique_ptr<StartPeers>(Module&)> make_start_peers_;
  std::unique_ptr<StartPeers> start_peers_;
  AccountChangeOwner* account_change_;
  Runtime* runtime_;
  Clock& clock_;
  std::function<std::string()> committed_transcript_;
  std::function<void(desktop::App&)> bring_main_window_forward_;
  std::optional<MeetingOverlay> overlay_;
  StartStep overlay_step_;
};

}  // namespace fenlo::meeting::recording
