/*
 * Takes a recording from local storage to a finished meeting on the service. upload_recording
 * first checks that account, server and recording belong together, then upload_audio gets the
 * audio across by reusing the live session or posting the file, and finish_upload applies the
 * folder and the notes before marking the recording uploaded. The store carries the state between
 * steps and between calls, so the order of the writes matters: the uploaded mark comes after
 * everything a retry would still have to do.
 */
#include "meeting/upload/upload.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "meeting/live/realtime_client.hpp"
#include "meeting/upload/live_reuse.hpp"
#include "meeting/upload/new_recording.hpp"
#include "meeting/upload/recovery_upload.hpp"
#include "net/web_url.hpp"
#include "text/white_space.hpp"

namespace fenlo::meeting::upload {
namespace {

auto log() { return logger(kUploadTarget); }

// Recordings made before owners were stamped: the account must reach the meeting on the service.
Result<void> verify_recording_access(const api::ApiClient& api, const std::string& meeting_id) {
  net::Request request{.method = "GET", .url = live::realtime_url(api, "/meeting/" + net::percent_encode(meeting_id))};
  api::apply_api_headers(request, api);
  auto sent = api.http.send(request);
  if (!sent) return fail("verify recording access: " + sent.error().message);
  // Other statuses go on to the body check, where only the matching meeting id counts as proof of
  // access.
  if (sent->status >= 400 && sent->status <= 599) {
    return fail("verify recording access: HTTP status " + net::status_line(sent->status));
  }
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(sent->body);
  } catch (const nlohmann::json::exception& e) {  // a syntax error, or a number beyond double (out_of_range)
    return fail(fmt::format("read recording access response: {}", e.what()));
  }
  const nlohmann::json::json_pointer id("/meeting/id");
  if (!answer.contains(id) || !answer[id].is_string() || answer[id].get<std::string>() != meeting_id) {
    return fail("recording access response missing original meeting");
  }
  return {};
}

Result<void> post_live_notes(const api::ApiClient& api, const UploadedMeeting& result, const std::string& notes) {
  if (!result.notebook_id) return fail("recording response missing notebook");
  const auto& notebook = *result.notebook_id;
  // Looks before posting, so a retry does not add the notes twice. A failed look is not an error
  // here; the post is simply tried.
  if (auto held = live::read_recording_notebook(api, notebook); held && *held) return {};
  auto posted = live::add_notebook_context(api, notebook, "live_notes_" + notebook, true, live::live_notes_metadata(result.id, notes));
  if (posted) return {};
  // The service may have stored the notes although the answer was lost.
  auto held = live::read_recording_notebook(api, notebook);
  // If the post timed out but the notebook turns out to hold the notes, the result is success. If
  // it does not hold them, the error of the post is returned.
  if (!held) return fail(held.error());
  if (*held) return {};
  return posted;
}

// A recording no account owns yet becomes the signed-in account's once the service shows the
// account may read the meeting it was uploaded or streamed to.
Result<void> claim_ownerless_recording(store::RecordingStore& store, const std::string& session,
                                       store::RecordingMeta& meta, const api::ApiClient& api,
                                       const api::RecordingOwner& account) {
  if (meta.owner) return {};
  std::optional<std::string> known = meta.uploaded_meeting_id;
  if (!known && meta.realtime) known = meta.realtime->meeting_id;
  // Nothing on the service to check against yet; upload_audio stamps the owner before it creates a
  // server recording.
  if (!known) return {};
  if (auto access = verify_recording_access(api, *known); !access) return fail(access.error());
  if (auto stamped = store.set_recording_owner(session, account); !stamped) return fail(stamped.error());
  meta.owner = account;
  return {};
}

// The audio on the service: what the live session already holds is reused, the rest posted to
// the recording (made first when there is none); a recording that no longer takes audio is
// made again once.
Result<UploadedMeeting> upload_audio(UploadEnv& env, const UploadRequest& request, const api::ApiClient& api,
                                     const api::RecordingOwner& account, store::RecordingMeta meta) {
  auto& store = env.store;
  const auto& session = request.session_id;
  // Needed after the store has changed the client id, since the next session request is built from
  // meta. The link is a separate copy and is not touched.
  auto reload = [&]() -> Result<void> {
    auto loaded = store.load_recording(session);
    if (!loaded) return fail(loaded.error());
    meta = std::move(*loaded);
    return {};
  };
  const std::string title = request.title ? *request.title : meta.window_title.value_or("Möte");
  const std::string language = request.language.value_or("swe");
  // A missing file is not an error yet, because a recording whose audio is already complete on the
  // service does not need one.
  auto audio = store.recording_audio_path(session, meta);
  std::optional<store::RealtimeRecording> link = meta.realtime;

  // Both other outcomes fall through: a completed link returns from the loop below without
  // posting, and an incomplete one receives the whole file.
  if (link && !link->audio_complete) {
    auto reused = reuse_live_recording(store, session, *link, api);
    if (auto* error = std::get_if<live::RealtimeApiError>(&reused)) return fail(error->message);
  }

  // Shared by both ways of starting over, so the loop replaces the server recording at most once:
  // a 404, a new recording and another 404 end in an error.
  bool recreated = false;
  for (;;) {
    if (!link) {
      // The owner is stored before the service creates anything, so a new server recording does
      // not belong to an ownerless local one.
      if (!meta.owner) {
        if (auto stamped = store.set_recording_owner(session, account); !stamped) return fail(stamped.error());
        meta.owner = account;
      }
      auto created = create_upload_recording(store, session, meta, title, language, request.folder_prefix, api,
                                             recreated);
      if (auto* error = std::get_if<live::RealtimeApiError>(&created)) return fail(error->message);
      if (std::holds_alternative<FreshClientIdNeeded>(created)) {
        if (auto fresh = store.assign_client_recording_id(session); !fresh) return fail(fresh.error());
        if (auto loaded = reload(); !loaded) return fail(loaded.error());
        recreated = true;
        continue;
      }
      link = std::get<store::RealtimeRecording>(created);
    }
    if (link->audio_complete) return UploadedMeeting{.id = link->meeting_id, .notebook_id = link->notebook_id};
    if (!audio) return fail(fmt::format("no WAV file for session {}", session));
    auto uploaded = post_recording_file(*link, *audio, api, env.clock);
    if (uploaded) {
      UploadedMeeting result = *uploaded;
      // The answer may leave out the notebook; the folder and notes steps then rely on the one in
      // the link.
      if (!result.notebook_id) result.notebook_id = link->notebook_id;
      // Records that the audio has arrived before the folder and notes are handled, as a failure
      // there should not cost another transfer.
      if (auto saved = store.save_audio_upload_checkpoint(session, result.notebook_id); !saved) {
        return fail(saved.error());
      }
      return result;
    }
    const auto status = uploaded.error().status;
    // An error without a status equals neither code, so the status has a value wherever it is
    // dereferenced below.
    if ((status == 403 || status == 404) && !recreated) {
      log()->warn("[upload] server recording no longer accepts this audio ({}); creating a new one", *status);
      if (auto fresh = store.assign_client_recording_id(session); !fresh) return fail(fresh.error());
      // The replacement may come with another notebook, so a folder choice already applied to the
      // old one has to be applied again.
      if (auto reset = store.reset_recording_folder_sync(session); !reset) return fail(reset.error());
      if (auto loaded = reload(); !loaded) return fail(loaded.error());
      link.reset();
      recreated = true;
      continue;
    }
    return fail(uploaded.error().message);
  }
}

// What follows the audio: the folder choice and the notes reach the service, the recording is
// marked uploaded and its automatic-upload marker goes.
Result<void> finish_upload(UploadEnv& env, const std::string& session, const api::ApiClient& api,
                           const UploadedMeeting& result) {
  auto& store = env.store;
  // Without a notebook there is nothing to move, and the upload still succeeds as long as there
  // are no notes to post.
  if (result.notebook_id) {
    if (auto synced = sync_recording_folder(store, env.folder_lock, session, api, *result.notebook_id); !synced) {
      return fail(synced.error());
    }
  }
  // Read again from the store, because the caller's copy was moved into upload_audio.
  auto meta = store.load_recording(session);
  if (!meta) return fail(meta.error());
  // Notes made only of white space are treated as none.
  if (meta->notes && !text::trim_white_space(*meta->notes).empty()) {
    if (auto notes = post_live_notes(api, result, *meta->notes); !notes) return fail(notes.error());
  }
  // Comes after the folder and the notes, because upload_recording returns early for a recording
  // with an uploaded meeting id and would not make up for skipped steps.
  if (auto marked = store.mark_uploaded(session, result.id); !marked) return fail(marked.error());
  if (auto cleared = store.clear_automatic_upload_marker(session); !cleared) {
    // Only logged, since the recording is already marked uploaded and failing now would report a
    // finished upload as failed.
    log()->warn("[upload] could not clear automatic recovery marker: {}", cleared.error());
  }
  if (env.spawn_recording_prune) env.spawn_recording_prune();
  return {};
}

}  // namespace

Result<UploadedMeeting> upload_recording(UploadEnv& env, const UploadRequest& request) {
  auto& store = env.store;
  const auto& session = request.session_id;
  auto meta = store.load_recording(session);
  if (!meta) return fail(meta.error());
  auto account = api::decode_recording_owner_from_token(request.token);
  if (!account) return fail(account.error());
  // Only a stamped owner can conflict; a recording without one is settled by
  // claim_ownerless_recording below.
  if (meta->owner && *meta->owner != *account) return fail(std::string(kOriginalAccountRequired));
  auto built = api::build_api_client(env.connection, request.token, request.api_version, env.trust);
  if (!built) return fail(built.error());
  const api::ApiClient& api = *built;
  // The session and meeting ids in a stored link mean something only on the server that issued
  // them, so the client must point to that server as well as to the account's.
  if (api.base_url != account->backend_public_url || (meta->realtime && meta->realtime->api_base != api.base_url)) {
    return fail(std::string(kSignInToOriginalServer));
  }
  // Runs before the early return below, so that an uploaded recording without an owner still gets
  // one.
  if (auto claimed = claim_ownerless_recording(store, session, *meta, api, *account); !claimed) {
    return fail(claimed.error());
  }
  if (meta->uploaded_meeting_id) {
    return UploadedMeeting{.id = *meta->uploaded_meeting_id,
                           .notebook_id = meta->realtime ? meta->realtime->notebook_id : std::nullopt};
  }
  // Gives meta away; it must not be read after this call.
  auto result = upload_audio(env, request, api, *account, std::move(*meta));
  if (!result) return result;
  if (auto finished = finish_upload(env, session, api, *result); !finished) return fail(finished.error());
  return result;
}

}  // namespace fenlo::meeting::upload
