// Applies a recording's pending folder choice on the service: the chosen folder is looked up in
// the workspace's folder tree, the stored choice refreshed from it, the recording's notebook moved
// into it, and the choice marked applied. Success means nothing more is to be done for this
// recording's folder now; an error means the choice is still pending and the caller retries.
#pragma once

#include <string>
#include <string_view>

#include "api/connection.hpp"
#include "base/result.hpp"
#include "meeting/session.hpp"
#include "meeting/store/storage.hpp"

namespace fenlo::meeting::upload {

inline constexpr std::string_view kFolderTarget = "fenlo_lib::meeting::folder";

// The one-permit lock that folder syncs, uploads and the folder command share, so none of them
// interleaves its work on folder.json and the notebook with another's.
using FolderLock = RecordingOperationLock;

// "{prefix without trailing slashes}/{id}": where a notebook goes for a folder.
std::string folder_target_prefix(std::string_view folder_prefix, std::uint64_t id);

// Blocks (libcurl): run it on the blocking pool. Holds `lock` from before folder.json is read
// until it returns.
Result<void> sync_recording_folder(store::RecordingStore& store, FolderLock& lock, std::string_view session_id,
                                   const api::ApiClient& api, std::string_view notebook_id);

}  // namespace fenlo::meeting::upload
