// The recording room as a plugin: owns what every recording of the app's life shares (the store of
// recordings, the session slot with its operation lock, the running finalizations, the upload
// lock and the slot of the live session) and registers the commands over them.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>

#include "base/clock.hpp"
#include "base/state_files.hpp"
#include "bridge/module.hpp"
#include "meeting/live/session.hpp"
#include "meeting/recording/local_commands.hpp"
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
};

class Module final : public bridge::Module {
 public:
  explicit Module(ModuleParts parts);

  std::string_view name() const override { return "meeting/recording"; }
  void register_commands(commands::Dispatcher& dispatcher) override;

  RecordingStore& store() { return store_; }
  RecordingSessionSlot& slot() { return slot_; }
  FinalizationRegistry& finalizations() { return finalizations_; }
  UploadLock& upload_lock() { return upload_lock_; }
  LiveSessionSlot& live_sessions() { return live_sessions_; }

 private:
  platform::Platform* platform_;
  RecordingStore store_;
  RecordingSessionSlot slot_;
  FinalizationRegistry finalizations_;
  UploadLock upload_lock_;
  LiveSessionSlot live_sessions_;
};

}  // namespace fenlo::meeting::recording
