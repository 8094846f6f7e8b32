/*
 * Runs two commands that change where a finished or running recording lives on the server, plus
 * the background retention sweep. Both commands take their arguments out of the call, continue as
 * coroutines and move the disk and network work to the blocking pool. The upload lock serializes
 * them, and a folder change also holds the folder lock. The recording slot and the finalization
 * registry tell which recordings are still in use: an upload waits for a running finalization, a
 * folder change is refused, and a sweep skips those recordings.
 */
#include "meeting/recording/upload_commands.hpp"

#include <thread>

#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "meeting/live/realtime_client.hpp"
#include "meeting/live/session.hpp"
#include "meeting/upload/upload.hpp"

namespace fenlo::meeting::recording {
namespace {

using bridge::Call;
using bridge::json;

auto log() { return logger(live::kCommandsTarget); }

// Whether the recording in the slot is `session_id` while a recording runs or an operation holds
// the lock.
std::optional<RecordingSession> busy_session(RecordingSessionSlot& slot) {
  // Returns a copy of the slot's session, whichever it is; the callers compare the id. Busy
  // without any session, as when an operation holds the lock before one exists, counts as nothing
  // in the way.
  if (!slot.is_recording_busy()) return std::nullopt;
  auto locked = slot.lock();
  if (!locked.has_session()) return std::nullopt;
  return locked.snapshot_recording_session();
}

json selection_json(const store::FolderSelection& selection) {
  return json{{"folder",
               {{"id", selection.folder.id},
                {"name", selection.folder.name},
                {"folder_prefix", selection.folder.folder_prefix}}},
              {"synced", selection.synced}};
}

boost::asio::awaitable<Result<json>> upload_meeting_recording(UploadCommandPeers& p, upload::UploadRequest request) {
  // The files are complete only after the finalization. Its outcome is ignored, because the upload
  // judges by what the store holds.
  if (auto running = p.finalizations.find_recording_finalization(request.session_id)) {
    (void)co_await running->wait(p.runtime.blocking_executor());
  }
  auto permit = co_await p.upload_lock.acquire_async(p.clock, std::nullopt, p.runtime.blocking_executor());
  if (!permit) co_return fail("recording upload could not start");
  if (p.ensure_no_restart_pending) {
    if (auto free = p.ensure_no_restart_pending(); !free) co_return fail(free.error());
  }
  // Catches what the wait above cannot: a recording still running, or one whose stop has not
  // registered its finalization yet. A different recording in progress does not block this upload.
  if (auto busy = busy_session(p.slot); busy && busy->session_id == request.session_id) {
    co_return fail(std::string(kUploadBeforeFinished));
  }
  // Copies the request, since the closure is moved to another thread. The upload permit stays in
  // the coroutine frame until the reply value is ready.
  auto run = [&p, request]() -> Result<upload::UploadedMeeting> {
    upload::UploadEnv env{.store = p.store,
                  .folder_lock = p.folder_lock,
                  .clock = p.clock,
                  .connection = p.connection,
                  .trust = p.trust,
                  .spawn_recording_prune = [&p] { p.prune.spawn(); }};
    auto uploaded = upload::upload_recording(env, request);
    if (!uploaded) {
      // Offered again later for automatic upload, unless it belongs to nobody or is already up.
      auto meta = p.store.load_recording(request.session_id);
      if (meta && meta->owner && !meta->uploaded_meeting_id) {
        if (auto marked = p.store.mark_automatic_upload(request.session_id); !marked) {
          // Losing the marker is only logged; the caller still gets the upload's own error.
          log()->warn("[meeting] could not save automatic recovery marker: {}", marked.error());
        }
      }
    }
    return uploaded;
  };
  auto uploaded = co_await p.runtime.run_blocking(std::move(run));
  if (!uploaded) co_return fail(uploaded.error());
  co_return json::parse(to_json_text(*uploaded));
}

Result<store::FolderSelection> set_meeting_folder(UploadCommandPeers& p, const std::string& session_id,
                                                  const std::string& token, const std::string& api_version,
                                                  store::RecordingFolder folder) {
  // A recording can be filed while it runs, but not while it is being started or saved. With
  // session A recording, moving A passes and moving B is refused; once A is stopped and the lock
  // still held, A is refused as well.
  if (auto busy = busy_session(p.slot);
      busy && !(busy->session_id == session_id && busy->status == RecordingStatus::Recording)) {
    return fail(std::string(kFolderWhileSaving));
  }
  auto meta = p.store.load_recording(session_id);
  if (!meta) return fail(meta.error());
  auto owner = api::decode_recording_owner_from_token(token);
  if (!owner) return fail(owner.error());
  // A recording without an owner is refused too, since nothing shows that this account may move
  // it.
  if (!meta->owner || *meta->owner != *owner) return fail(std::string(kMoveOtherAccount));
  auto api = api::build_api_client(p.connection, token, api_version, p.trust);
  if (!api) return fail(api.error());
  // The client must point at the owner's server and, if the recording was streamed, at the server
  // that holds its notebook. Otherwise the notebook id would be looked up in the wrong place.
  if (api->base_url != owner->backend_public_url || (meta->realtime && meta->realtime->api_base != api->base_url)) {
    return fail(std::string(kMoveOtherServer));
  }
  if (folder.id.empty() || folder.folder_prefix.empty()) return fail("recording folder missing");
  store::FolderSelection selection{.folder = folder, .synced = false};
  const bool uploaded = meta->uploaded_meeting_id.has_value();
  // Before the upload the choice is stored first, marked as not synced, so it survives a failed
  // move. After the upload nothing is stored until the server has moved the notebook.
  if (!uploaded) {
    if (auto saved = p.store.save_recording_folder(session_id, selection); !saved) return fail(saved.error());
  }
  if (meta->realtime && meta->realtime->notebook_id) {
    // Trailing slashes are dropped so the joined path has exactly one: "team/a//" with id "42"
    // gives "team/a/42".
    auto target = folder.folder_prefix;
    while (target.ends_with('/')) target.pop_back();
    target += "/" + folder.id;
    auto moved = live::move_recording_notebook(*api, *meta->realtime->notebook_id, target);
    if (moved) {
      selection.synced = true;
      if (auto saved = p.store.save_recording_folder(session_id, selection); !saved) return fail(saved.error());
    } else if (!uploaded) {
      // Not an error for a recording that is still local: the choice is saved and the caller gets
      // it back with synced false.
      log()->warn("[meeting] folder move needs retry: {}", moved.error().message);
    } else {
      return fail(moved.error().message);
    }
  } else if (uploaded) {
    // An uploaded recording without a notebook has nothing to move. One not uploaded yet falls
    // through and returns its saved, unsynced choice.
    return fail("recording notebook missing");
  }
  return selection;
}

}  // namespace

void RecordingPrune::spawn() {
  // Collected before the mutex is taken, so the slot and registry locks are not nested inside it.
  auto skip = collect_busy_recording_ids(finalizations_, slot_);
  std::lock_guard lock(mutex_);
  // Drops ended sweeps, so the list does not grow with each call.
  std::erase_if(threads_, [](const NamedThread& t) { return t.finished(); });
  try {
    threads_.emplace_back("fenlo-recording-prune", nullptr,
                          [&store = store_, skip = std::move(skip)](std::stop_token) { store.sweep_recording_retention(skip); });
  } catch (const std::system_error& e) {
    // The sweep is housekeeping, so a thread that cannot be created costs a log line and does not
    // fail the caller.
    log()->warn("[recordings] could not start retention cleanup: {}", e.what());
  }
}

void RecordingPrune::join_all() {
  std::vector<NamedThread> running;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the mutex and joined without it, so a concurrent spawn is not blocked for up
    // to five seconds per thread.
    running = std::move(threads_);
  }
  for (auto& t : running) t.join_for(clock_, std::chrono::seconds(5), *log(), "[recordings] retention cleanup");
}

void register_upload_commands(bridge::Dispatcher& d, UploadCommandPeers& peers) {
  d.bind_deferred("upload_meeting_recording", [&peers](const Call& call, bridge::Reply reply) {
    upload::UploadRequest request{.session_id = call.string("sessionId"),
                          .token = call.string("token"),
                          .api_version = call.string("apiVersion"),
                          .folder_prefix = call.string("folderPrefix"),
                          .title = call.optional_string("title"),
                          .language = call.optional_string("language")};
    peers.runtime.spawn([](UploadCommandPeers& p, upload::UploadRequest r, bridge::Reply reply) -> boost::asio::awaitable<void> {
      reply(co_await upload_meeting_recording(p, std::move(r)));
    }(peers, std::move(request), std::move(reply)));
  });

  d.bind_deferred("set_meeting_folder", [&peers](const Call& call, bridge::Reply reply) {
    const auto session_id = call.string("sessionId");
    // Refused at once instead of waiting as the upload does. set_meeting_folder checks the slot
    // again later, when both locks are held.
    if (peers.finalizations.is_finalization_running(session_id)) {
      reply(fail(std::string(kFolderWhileSaving)));
      return;
    }
    auto folder = store::recording_folder_from_json(*call.get("folder"));
    if (!folder) {
      reply(fail(folder.error()));
      return;
    }
    auto app = call.app_ptr();
    peers.runtime.spawn([](UploadCommandPeers& p, desktop::AppPtr app, std::string session, std::string token,
                           std::string version, store::RecordingFolder folder,
                           bridge::Reply reply) -> boost::asio::awaitable<void> {
      // The order is fixed: upload lock, then folder lock. The upload command is handed the folder
      // lock while it holds the upload lock, so the opposite order here could deadlock.
      auto upload_permit = co_await p.upload_lock.acquire_async(p.clock, std::nullopt, p.runtime.blocking_executor());
      auto folder_permit = co_await p.folder_lock.acquire_async(p.clock, std::nullopt, p.runtime.blocking_executor());
      auto move = [&p, session, token, version, folder] { return set_meeting_folder(p, session, token, version, folder); };
      auto changed = co_await p.runtime.run_blocking(std::move(move));
      // Both go back before the reply, so a page that answers with another command does not wait
      // for this one.
      folder_permit.reset();
      upload_permit.reset();
      if (!changed) {
        reply(fail(changed.error()));
        co_return;
      }
      if (app) (void)app->emit(std::string(kMeetingViewRefreshEvent), nullptr);
      reply(selection_json(*changed));
    }(peers, std::move(app), session_id, call.string("token"), call.string("apiVersion"), std::move(*folder),
                                   std::move(reply)));
  });
}

}  // namespace fenlo::meeting::recording
