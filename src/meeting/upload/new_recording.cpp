/*
 * Settles which folder a new server recording goes to, creates it there and stores the link before
 * handing it back. A 403 is answered in two stages: first the default folder is tried in place of
 * a picked one, then the caller is asked for a fresh client recording id. The caller passes
 * recreated as true on its second round, which turns another 403 into a plain error.
 */
#include "meeting/upload/new_recording.hpp"

#include "base/log.hpp"
#include "meeting/upload/folder_sync.hpp"
#include "meeting/upload/recovery_upload.hpp"

namespace fenlo::meeting::upload {
namespace {

auto log() { return logger(kUploadTarget); }

std::string without_trailing_slashes(std::string_view prefix) {
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  return std::string(prefix);
}

}  // namespace

// Without a client id of its own the recording is known to the service by its session id.
live::RealtimeSessionRequest build_session_request(const store::RecordingMeta& meta, std::string_view session_id,
                                             std::string_view title, std::string_view language,
                                             std::string_view folder) {
  return live::RealtimeSessionRequest{
      .client_recording_id = meta.client_recording_id.value_or(std::string(session_id)),
      .live = false,
      .language = std::string(language),
      .title = std::string(title),
      .folder_id = std::string(folder),
      .meeting_url = meta.meeting_url,
      .calendar_invite_id = meta.calendar_invite_id,
  };
}

NewRecordingOutcome create_upload_recording(store::RecordingStore& store, std::string_view session_id,
                                            const store::RecordingMeta& meta, std::string_view title,
                                            std::string_view language, std::string_view folder_prefix,
                                            const api::ApiClient& api, bool recreated) {
  const auto default_folder = without_trailing_slashes(folder_prefix);
  auto choice = store.load_recording_folder(session_id);
  // An unreadable choice ends the attempt; falling back to the default could put the recording in
  // a folder the user did not pick.
  if (!choice) return live::RealtimeApiError{choice.error(), std::nullopt};
  std::optional<std::string> selected;
  if (*choice) {
    const auto& folder = (*choice)->folder;
    // A prefix "a/b//" with id "7" gives "a/b/7".
    selected = without_trailing_slashes(folder.folder_prefix) + "/" + folder.id;
  }
  const auto requested = selected.value_or(default_folder);
  if (requested.empty()) return live::RealtimeApiError{"no-folder", std::nullopt};

  auto created = live::create_session(api, build_session_request(meta, session_id, title, language, requested));
  // The second try needs a default that is set and differs from the picked folder, otherwise it
  // would repeat the refused request.
  if (!created && created.error().status == 403 && selected && !default_folder.empty() &&
      default_folder != *selected) {
    log()->warn("[upload] selected folder rejected the recording; using the default folder");
    created = live::create_session(api, build_session_request(meta, session_id, title, language, default_folder));
  }
  if (!created) {
    if (created.error().status == 403 && !recreated) {
      log()->warn("[upload] existing server recording is not editable; creating a new one");
      return FreshClientIdNeeded{};
    }
    return created.error();
  }
  // An empty notebook id becomes none, because the upload tests for presence before it uses the
  // notebook.
  store::RealtimeRecording link{.session_id = created->session_id,
                         .meeting_id = created->meeting_id,
                         .api_base = api.base_url,
                         .notebook_id = created->notebook_id.empty() ? std::nullopt
                                                                     : std::optional(created->notebook_id)};
  // Saved before any audio is posted, so a failed transfer can be retried into this same server
  // recording.
  if (auto saved = store.save_recording_recovery_link(session_id, link); !saved) {
    return live::RealtimeApiError{saved.error(), std::nullopt};
  }
  return link;
}

}  // namespace fenlo::meeting::upload
