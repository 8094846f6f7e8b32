// The asynchronous commands that upload a finished recording and file a recording into a
// workspace folder, and the retention sweep that removes uploaded recordings from disk. Uploads
// and folder changes run one at a time (the upload lock, then the folder lock), and none of them
// touches a recording whose stop is still being finalized.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "api/connection.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "bridge/dispatcher.hpp"
#include "desktop/desktop.hpp"
#include "meeting/recording/local_commands.hpp"
#include "meeting/session.hpp"
#include "meeting/store/storage.hpp"
#include "meeting/upload/folder_sync.hpp"

namespace fenlo::meeting::recording {

inline constexpr std::string_view kUploadBeforeFinished = "cannot upload a recording before it has finished";
inline constexpr std::string_view kFolderWhileSaving = "wait for the recording to finish saving before changing its folder";
inline constexpr std::string_view kMoveOtherAccount = "sign in to the original account and workspace to move this recording";
inline constexpr std::string_view kMoveOtherServer = "sign in to the original server to move this recording";

// The retention sweeps: each runs once on its own thread "fenlo-recording-prune", skipping the
// busy recordings. The module waits for them at quit, so none touches a store already gone.
class RecordingPrune {
 public:
  RecordingPrune(store::RecordingStore& store, FinalizationRegistry& finalizations, RecordingSessionSlot& slot,
                 Clock& clock)
      : store_(store), finalizations_(finalizations), slot_(slot), clock_(clock) {}
  ~RecordingPrune() { join_all(); }
  void spawn();
  void join_all();

 private:
  store::RecordingStore& store_;
  FinalizationRegistry& finalizations_;
  RecordingSessionSlot& slot_;
  Clock& clock_;
  std::mutex mutex_;
  std::vector<NamedThread> threads_;
};

struct UploadCommandPeers {
  desktop::AppPtr app;
  Runtime& runtime;
  Clock& clock;
  store::RecordingStore& store;
  RecordingSessionSlot& slot;
  FinalizationRegistry& finalizations;
  UploadLock& upload_lock;
  upload::FolderLock& folder_lock;
  const api::ApiConnection& connection;
  RecordingPrune& prune;
  api::HttpTrust trust;
  // "restart-pending" while an update restart is reserved; nothing reserves one in this build.
  std::function<Result<void>()> ensure_no_restart_pending;
};

// `upload_meeting_recording` and `set_meeting_folder`.
void register_upload_commands(bridge::Dispatcher& dispatcher, UploadCommandPeers& peers);

}  // namespace fenlo::meeting::recording
