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
#include "meeting/recording/start.hpp"
#include "meeting/recording/stop.hpp"
#include "meeting/recording/upload_commands.hpp"
#include "meeting/session.hpp"
#include "meeting/storage.hpp"
#include "meeting/upload/folder_sync.hpp"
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
  // What the stop uses, built the same way; none leaves the stop unanswered.
  std::function<std::unique_ptr<StopPeers>(class Module&)> stop_peers;
  // What the upload and folder commands use, built the same way; none leaves them unanswered.
  std::function<std::unique_ptr<UploadCommandPeers>(class Module&)> upload_peers;
};

class Module final : public bridge::Module {
 public:
  explicit Module(ModuleParts parts);

  std::string_view name() const override { return "meeting/recording"; }
  void register_commands(commands::Dispatcher& dispatcher) override;
  std::vector<std::string_view> events() const override {
    std::vector<std::string_view> sent;
    if (make_start_peers_) sent.push_back(kRecordingStartedEvent);
    if (make_stop_peers_) sent.push_back(kRecordingStoppedEvent);
    if (make_upload_peers_) sent.push_back(kViewRefreshEvent);
    return sent;
  }
  // Waits for the retention sweeps still running.
  void stop() override { prune_.join_all(); }

  RecordingStore& store() { return store_; }
  RecordingSessionSlot& slot() { return slot_; }
  FinalizationRegistry& finalizations() { return finalizations_; }
  UploadLock& upload_lock() { return upload_lock_; }
  FolderLock& folder_lock() { return folder_lock_; }
  RecordingPrune& prune() { return prune_; }
  LiveSessionSlot& live_sessions() { return live_sessions_; }
  ActiveCaptureSlot& active_capture() { return active_capture_; }
  // What the start calls, once the commands are registered; tests replace the hooks of features
  // this build does not have yet.
  StartPeers* start_peers() { return start_peers_.get(); }
  // What the stop runs with, for the other callers of stop_meeting_recording_session (the
  // automatic stop, the quit path); none until the commands are registered or without a stop.
  StopPeers* stop_peers() { return stop_peers_.get(); }

 private:
  platform::Platform* platform_;
  RecordingStore store_;
  RecordingSessionSlot slot_;
  FinalizationRegistry finalizations_;
  UploadLock upload_lock_;
  FolderLock folder_lock_;
  RecordingPrune prune_;
  LiveSessionSlot live_sessions_;
  ActiveCaptureSlot active_capture_;
  std::function<std::unique_ptr<StartPeers>(Module&)> make_start_peers_;
  std::unique_ptr<StartPeers> start_peers_;
  std::function<std::unique_ptr<StopPeers>(Module&)> make_stop_peers_;
  std::unique_ptr<StopPeers> stop_peers_;
  std::function<std::unique_ptr<UploadCommandPeers>(Module&)> make_upload_peers_;
  std::unique_ptr<UploadCommandPeers> upload_peers_;
};

}  // namespace fenlo::meeting::recording
