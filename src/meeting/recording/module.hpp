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
};

class Module final : public bridge::Module {
 public:
  explicit Module(ModuleParts parts);

  std::string_view name() const override { return "meeting/recording"; }
  void register_commands(commands::Dispatcher& dispatcher) override;
  std::vector<std::string_view> events() const override {
    if (!make_start_peers_) return {};
    return {kRecordingStartedEvent};
  }

  RecordingStore& store() { return store_; }
  RecordingSessionSlot& slot() { return slot_; }
  FinalizationRegistry& finalizations() { return finalizations_; }
  UploadLock& upload_lock() { return upload_lock_; }
  // Shared by the folder syncs, the uploads and the folder command.
  RecordingOperationLock& folder_lock() { return folder_lock_; }
  LiveSessionSlot& live_sessions() { return live_sessions_; }
  ActiveCaptureSlot& active_capture() { return active_capture_; }
  // What the start calls, once the commands are registered; tests replace the hooks of features
  // this build does not have yet.
  StartPeers* start_peers() { return start_peers_.get(); }

 private:
  platform::Platform* platform_;
  RecordingStore store_;
  RecordingSessionSlot slot_;
  FinalizationRegistry finalizations_;
  UploadLock upload_lock_;
  RecordingOperationLock folder_lock_;
  LiveSessionSlot live_sessions_;
  ActiveCaptureSlot active_capture_;
  std::function<std::unique_ptr<StartPeers>(Module&)> make_start_peers_;
  std::unique_ptr<StartPeers> start_peers_;
};

}  // namespace fenlo::meeting::recording
