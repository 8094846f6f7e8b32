// The upload of a finished recording: makes sure the service holds the whole recording as a
// meeting with its notebook, that the notebook carries the live notes and sits in the chosen
// folder, and that the local recording is marked uploaded. Every step persists before the next,
// so a call after any failure resumes from what is already stored.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/connection.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "meeting/store/storage.hpp"
#include "meeting/upload/folder_sync.hpp"
#include "meeting/upload/upload_records.hpp"

namespace fenlo::meeting::upload {

inline constexpr std::string_view kOriginalAccountRequired =
    "sign in to the original account and workspace to upload this recording";

struct UploadRequest {
  std::string session_id;
  std::string token;
  std::string api_version;
  std::string folder_prefix;
  std::optional<std::string> title;
  std::optional<std::string> language;
};

struct UploadEnv {
  store::RecordingStore& store;
  FolderLock& folder_lock;
  Clock& clock;
  const api::ApiConnection& connection;
  api::HttpTrust trust;
  // Starts the retention sweep once a recording was marked uploaded.
  std::function<void()> spawn_recording_prune;
};

// Blocks (libcurl, file reads): run it on the blocking pool.
Result<UploadedMeeting> upload_recording(UploadEnv& env, const UploadRequest& request);

}  // namespace fenlo::meeting::upload
