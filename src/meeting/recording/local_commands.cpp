/*
 * The command bodies are free functions of one signature, so registration can bind each of them
 * with its own copy of the same parts. Each body decodes the account from the call's token and
 * fails if that does not work, and the account then filters a list or is compared with the
 * recording's owner. Errors travel back as text, and a command with nothing to report answers
 * null.
 */
#include "meeting/recording/local_commands.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/connection.hpp"

namespace fenlo::meeting::recording {
namespace {

using bridge::Call;
using bridge::json;

// A recording without a stored owner passes for whichever account the token names; one with an
// owner passes only on an exact match.
bool same_account_or_ownerless(const store::RecordingMeta& meta, const api::RecordingOwner& account) {
  return !meta.owner || *meta.owner == account;
}

// Whether the session in the slot is `session_id` while a recording runs or an operation holds
// the lock.
bool is_busy_session(RecordingSessionSlot& slot, std::string_view session_id) {
  // Without this test a session that merely sits in the slot, with nothing running, would count as
  // busy.
  if (!slot.is_recording_busy()) return false;
  auto session = slot.read_recording_session();
  return session && session->session_id == session_id;
}

Result<json> get_meeting_recordings(const LocalRecordingParts& p, const Call& call) {
  auto owner = api::decode_recording_owner_from_token(call.string("token"));
  if (!owner) return fail(owner.error());
  // Collected once before the walk, so the whole list is judged against the same set of busy
  // recordings.
  auto busy = collect_busy_recording_ids(p.finalizations, p.slot);
  std::vector<std::shared_ptr<const store::RecordingMeta>> shown;
  for (auto& meta : p.store.kept_list().list_shared(p.store)) {
    if (store::listed_for_account(*meta, busy, *owner)) shown.push_back(std::move(meta));
  }
  // Thousands of recordings with their transcripts make a reply of tens of megabytes: its
  // records are written on several threads, each a stretch of the list.
  std::vector<std::optional<Result<json>>> values(shown.size());
  // One thread per 512 recordings, from one to four: 300 give 300 / 512 = 0, raised to 1; 1,500
  // give 2; 5,000 give 9, cut to 4.
  const std::size_t threads = std::clamp<std::size_t>(shown.size() / 512, 1, 4);
  // Rounded up so that no record is left over: 1,501 recordings on 2 threads make stretches of
  // 751, and the second ends early after 750. An empty list gives a stretch of 0 and no work.
  const std::size_t stretch = (shown.size() + threads - 1) / threads;
  auto convert = [&](std::size_t part) {
    // Each part writes only its own indexes of a vector that no longer grows, so the threads need
    // no lock.
    for (std::size_t i = part * stretch; i < std::min(shown.size(), (part + 1) * stretch); ++i) {
      values[i].emplace(store::recording_meta_to_json(*shown[i]));
    }
  };
  {
    // The jthreads join at the end of this block, so every value is written before the loop below
    // reads them. The calling thread takes part 0 itself.
    std::vector<std::jthread> helpers;
    for (std::size_t part = 1; part < threads; ++part) helpers.emplace_back(convert, part);
    convert(0);
  }
  json list = json::array();
  for (auto& value : values) {
    // One record that cannot be converted fails the whole listing.
    if (!*value) return fail(value->error());
    list.push_back(std::move(**value));
  }
  return list;
}

Result<json> delete_meeting_recording(const LocalRecordingParts& p, const Call& call) {
  // Tried, not waited for, so a delete during an upload is refused at once. The permit lives until
  // the function returns and so covers the checks as well as the removal.
  auto permit = p.upload_lock.try_acquire();
  if (!permit) return fail(std::string(kUploadInProgress));
  const std::string session_id = call.string("sessionId");
  // Asked apart from the slot, because a finalization may still run while the slot already belongs
  // to a newer recording.
  if (p.finalizations.is_finalization_running(session_id)) return fail(std::string(kCannotDeleteActive));
  if (is_busy_session(p.slot, session_id)) return fail(std::string(kCannotDeleteActive));
  auto owner = api::decode_recording_owner_from_token(call.string("token"));
  if (!owner) return fail(owner.error());
  auto meta = p.store.load_recording(session_id);
  if (!meta) return fail(meta.error());
  if (!same_account_or_ownerless(*meta, *owner)) return fail(std::string(kDeleteOtherAccount));
  if (auto removed = p.store.delete_recording_dir(session_id); !removed) return fail(removed.error());
  return nullptr;
}

Result<json> reveal_meeting_recording(const LocalRecordingParts& p, const Call& call) {
  auto owner = api::decode_recording_owner_from_token(call.string("token"));
  if (!owner) return fail(owner.error());
  const std::string session_id = call.string("sessionId");
  auto meta = p.store.load_recording(session_id);
  if (!meta) return fail(meta.error());
  if (!same_account_or_ownerless(*meta, *owner)) return fail(std::string(kRevealOtherAccount));
  auto audio = p.store.recording_audio_path(session_id, *meta);
  if (!audio) return fail(std::string(kAudioFileMissing));
  // The optional carries the error text, so an empty one means that the file was shown.
  std::optional<std::string> failure =
      p.platform ? p.platform->reveal_file(audio->string()) : std::optional<std::string>("no file manager");
  if (failure) return fail(fmt::format("open File Explorer: {}", *failure));
  return nullptr;
}

Result<json> pending_automatic_recordings(const LocalRecordingParts& p, const Call& call) {
  auto owner = api::decode_recording_owner_from_token(call.string("token"));
  if (!owner) return fail(owner.error());
  auto ids = p.store.select_pending_automatic_uploads(p.store.list_kept_recordings(), *owner, p.finalizations, p.slot);
  json list = json::array();
  for (auto& id : ids) list.push_back(std::move(id));
  return list;
}

Result<json> complete_automatic_recording(const LocalRecordingParts& p, const Call& call) {
  auto owner = api::decode_recording_owner_from_token(call.string("token"));
  if (!owner) return fail(owner.error());
  // The owner goes along to the store; this body makes no ownership comparison itself.
  if (auto done = p.store.complete_automatic_upload(call.string("sessionId"), *owner); !done) return fail(done.error());
  return nullptr;
}

}  // namespace

void register_local_recording_commands(bridge::Dispatcher& d, LocalRecordingParts parts) {
  auto bind = [&](std::string_view name, Result<json> (*body)(const LocalRecordingParts&, const Call&)) {
    d.bind(name, [parts, body](const Call& call) { return body(parts, call); });
  };
  // Listing thousands of recordings reads from the disk for as long as it takes after start-up,
  // and even from the kept list it checks every folder's stamps and upload marker: both listings
  // answer from the blocking pool instead of holding every window on the main thread.
  auto bind_blocking = [&](std::string_view name, Result<json> (*body)(const LocalRecordingParts&, const Call&)) {
    d.bind_blocking(name, [parts, body](const Call& call) { return body(parts, call); });
  };
  bind_blocking("get_meeting_recordings", get_meeting_recordings);
  bind_blocking("pending_automatic_recordings", pending_automatic_recordings);
  bind("delete_meeting_recording", delete_meeting_recording);
  bind("reveal_meeting_recording", reveal_meeting_recording);
  bind("complete_automatic_recording", complete_automatic_recording);
}

}  // namespace fenlo::meeting::recording
