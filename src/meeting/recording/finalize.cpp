/*
 * Finishes a stopped recording and decides which id or error the caller gets. It first marks a
 * recording with audio for automatic upload, then, if there was a live session, drains the pending
 * sends, stops the service session, and applies the folder and the notes. The steps share one
 * `synced` result, which a failure in a required step turns false while later independent steps
 * still run. The upload marker is cleared only after everything is synced, so an unfinished
 * recording keeps it for recovery. Blocking store and service calls go through the runtime's
 * blocking executor.
 */
#include "meeting/recording/finalize.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "meeting/live/drain.hpp"
#include "meeting/live/realtime_client.hpp"

namespace fenlo::meeting::recording {

namespace {

std::string debug_form(const std::optional<std::string>& id) {
  return id ? fmt::format("Some(\"{}\")", *id) : std::string("None");
}

std::size_t pending_count(live::LiveSession& live) {
  // The count is a snapshot; batches may come or go once the lock is released.
  std::lock_guard lock(live.pending_batches_mutex);
  return live.pending_batches.size();
}

// Whether the session folder's mixed.wav holds any audio, measured like the saved duration.
bool wav_holds_audio(store::RecordingStore& store, std::string_view session_id) {
  auto dir = store.recording_session_dir(session_id);
  if (!dir) return false;
  // The probe names just the mixed file, so the duration is measured from that file and not from
  // saved metadata, which may not exist at this point.
  store::RecordingMeta probe;
  probe.mixed_path = std::filesystem::path("mixed.wav");
  return store.recording_wav_duration(*dir, probe) > 0.0;
}

}  // namespace

Result<void> sync_recording_folder_stand_in(store::RecordingStore& store, std::string_view session_id) {
  auto choice = store.load_recording_folder(session_id);
  if (!choice) return fail(choice.error());
  // No choice and an already applied choice both count as success. An unapplied one is an error,
  // which keeps the recording from being marked uploaded.
  if (!*choice || (*choice)->synced) return {};
  return fail("the recording's folder choice cannot be applied in this build");
}

namespace {

// The live sends' two windows. Answers whether the service acknowledged every
// audio batch.
boost::asio::awaitable<bool> drain_live_sends(FinalizePeers& p, const std::shared_ptr<live::LiveSession>& live) {
  auto log = logger(live::kCommandsTarget);
  auto blocking = p.runtime.blocking_executor();
  // The transcripts and the audio each get a full window, so draining can take up to about two
  // windows before the service is stopped.
  auto deadline = p.clock.now() + kDrainWindow;
  const bool transcripts_done = co_await live::wait_for_drain_until(p.clock, blocking, live->transcript_sends_in_flight,
                                                              live->transcripts_settled, deadline);
  if (!transcripts_done) {
    // Late transcripts do not make the audio incomplete: the flag asks for re-transcription and
    // the audio is still drained below.
    live->needs_full_retranscription.store(true);
    log->warn("[realtime] transcript uploads did not drain before stop — full re-transcription required");
  }

  // A new window for waiting, counting and resending.
  deadline = p.clock.now() + kDrainWindow;
  // Each round waits for the sends in flight, counts what is still pending and resends it. All
  // rounds share one deadline, so repeated partial progress cannot extend the stop.
  for (;;) {
    if (live->live_audio_stopped.load()) co_return false;
    const bool settled = co_await live::wait_for_drain_until(p.clock, blocking, live->audio_sends_in_flight,
                                                       live->batches_settled, deadline);
    if (!settled) co_return false;
    // Counted after the sends in flight have settled; earlier, a batch still on its way could be
    // mistaken for a missing one.
    if (pending_count(*live) == 0) co_return true;
    if (p.clock.now() >= deadline) co_return false;
    const auto round = co_await live::drain_audio_batches_until(p.clock, deadline, blocking, live, p.store);
    // An acknowledged round is not taken as the end: the loop counts again, because other batches
    // may still be pending.
    if (round == live::DrainRound::acknowledged) continue;
    if (round == live::DrainRound::nothing_pending) co_return pending_count(*live) == 0;
    co_return false;
  }
}

// The service's stop, or the missing chunks recorded for the upload. Answers whether the
// service confirmed the complete audio and it was recorded.
boost::asio::awaitable<bool> stop_service_session(FinalizePeers& p, const FinalizeInput& in, live::LiveSession& live,
                                                  bool audio_complete, bool fallback, std::uint32_t chunk_total) {
  auto log = logger(live::kCommandsTarget);
  auto& store = p.store;
  const api::ApiClient* api = live.api.get();
  // Both are needed: with a pipeline that was not joined, an empty pending list does not prove
  // that all audio was handed over.
  if (in.pipeline_joined && audio_complete) {
    if (in.meta) {
      // An empty missing list records that nothing is left to resend. It is saved before the stop
      // request, and a failure here is logged without holding up the stop.
      auto saved = co_await p.runtime.run_blocking(
          [&] { return store.save_live_stream_checkpoint(in.session_id, {}, chunk_total, fallback); });
      if (!saved) log->warn("[meeting] live stream checkpoint failed: {}", saved.error());
    }
    auto stopped = co_await p.runtime.run_blocking([&]() -> live::RealtimeResult<bool> {
      if (!api) return std::unexpected(live::RealtimeApiError{"stop request failed: no service connection", std::nullopt});
      return live::stop_realtime_session(*api, live.realtime_session_id, fallback, in.diarization_clean, true);
    });
    if (!stopped) {
      log->warn("[realtime] stop failed; it will be retried: {}", stopped.error().message);
      co_return false;
    }
    log->info("[realtime] session stopped: meeting={} fallback={} audio_complete={}", live.meeting_id, fallback,
              *stopped);
    // The request succeeded, but the service did not confirm complete audio, so the local
    // recording still has to be uploaded.
    if (!*stopped) co_return false;
    // Without this checkpoint the result is false even though the service has stopped, and the
    // recording is therefore not marked uploaded.
    auto checkpoint = co_await p.runtime.run_blocking(
        [&] { return store.save_audio_upload_checkpoint(in.session_id, live.notebook_id); });
    if (!checkpoint) {
      log->warn("[meeting] audio upload checkpoint failed: {}", checkpoint.error());
      co_return false;
    }
    co_return true;
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> missing;
  {
    // Copied under the lock so that the blocking save can run without it. A pending entry with key
    // 7 and three chunks becomes the pair (7, 3).
    std::lock_guard lock(live.pending_batches_mutex);
    for (const auto& entry : live.pending_batches) missing.emplace_back(entry.first, entry.second.chunk_count);
  }
  // Missing chunks can be resent later only from a finished, saved recording whose live audio was
  // not stopped early; otherwise the session is closed as incomplete below.
  if (in.pipeline_joined && in.capture_finished && in.meta && !live.live_audio_stopped.load()) {
    const auto count = missing.size();
    auto saved = co_await p.runtime.run_blocking(
        [&] { return store.save_live_stream_checkpoint(in.session_id, missing, chunk_total, fallback); });
    if (saved) {
      // The service's live session stays open: the upload sends the missing chunks from the file.
      log->error("[realtime] {} audio batches unsent at stop — kept for resend from the local recording", count);
      co_return false;
    }
    // Without a saved list the later upload would not know which chunks to send, so control falls
    // through to the incomplete stop.
    log->warn("[meeting] live stream checkpoint failed: {}", saved.error());
  }
  log->error("[realtime] live audio is incomplete — complete local recording retained for upload");
  if (api) {
    // The last argument is false here and true on the complete path: it tells the service whether
    // the audio is whole. The result stays false whatever the answer.
    auto stopped = co_await p.runtime.run_blocking(
        [&] { return live::stop_realtime_session(*api, live.realtime_session_id, fallback, in.diarization_clean, false); });
    if (!stopped) log->warn("[realtime] stop failed: {}", stopped.error().message);
  }
  co_return false;
}

// Blocking: the notes as notebook context, unless blank or already there. Answers the
// notes error.
std::optional<std::string> deliver_notes(store::RecordingStore& store, std::string_view session_id, live::LiveSession& live) {
  auto recording = store.load_recording(session_id);
  if (!recording) return recording.error();
  const auto& notes = recording->notes;
  // Checked before the client, so a recording without notes succeeds even with no service
  // connection.
  if (!notes || api::trim_unicode_whitespace(*notes).empty()) return std::nullopt;
  if (!live.api) return std::string("add_notebook_context request failed: no service connection");
  const api::ApiClient& api = *live.api;
  // Looking first keeps a repeated finalization from adding the notes twice. If the look itself
  // fails, the post is still tried.
  if (auto present = live::read_recording_notebook(api, live.notebook_id); present && *present) return std::nullopt;
  auto added = live::add_notebook_context(api, live.notebook_id, fmt::format("live_notes_{}", live.notebook_id), true,
                                    live::live_notes_metadata(live.meeting_id, *notes));
  if (added) return std::nullopt;
  // The post may have landed although its answer did not.
  auto again = live::read_recording_notebook(api, live.notebook_id);
  // With the second look failing too, it is unknown whether the notes arrived, so this newer error
  // is reported and the delivery counts as failed.
  if (!again) return again.error();
  if (*again) return std::nullopt;
  return added.error();
}

// The live side of the finalization, from the drains to the folder sync. Answers `synced`.
boost::asio::awaitable<bool> complete_with_service(FinalizePeers& p, const FinalizeInput& in) {
  auto log = logger(live::kCommandsTarget);
  auto& store = p.store;
  live::LiveSession& live = *in.live;

  const bool audio_complete = co_await drain_live_sends(p, in.live);
  // Read after the drain, which may itself have raised the re-transcription flag.
  const bool fallback = live.needs_full_retranscription.load() || !in.transcript_clean;
  const std::uint32_t chunk_total = live.next_chunk_index.load();
  bool synced = co_await stop_service_session(p, in, live, audio_complete, fallback, chunk_total);

  // Without a client the folder step is skipped; `synced` is already false then, because the
  // service stop cannot have succeeded.
  if (live.api) {
    auto folder = co_await p.runtime.run_blocking([&]() -> Result<void> {
      if (p.sync_recording_folder) return p.sync_recording_folder(in.session_id, *live.api, live.notebook_id);
      return sync_recording_folder_stand_in(store, in.session_id);
    });
    if (!folder) {
      synced = false;
      log->warn("[meeting] folder move needs retry: {}", folder.error());
    }
  }

  // Runs even when the stop or the folder failed, so one problem does not hold back the notes.
  auto notes_error = co_await p.runtime.run_blocking([&] { return deliver_notes(store, in.session_id, live); });
  if (notes_error) {
    synced = false;
    log->warn("[meeting] notes upload needs retry: {}", *notes_error);
  }

  // The local record is marked uploaded only when audio, folder and notes all went through.
  if (synced) {
    auto uploaded = co_await p.runtime.run_blocking([&] { return store.mark_uploaded(in.session_id, live.meeting_id); });
    if (!uploaded) {
      synced = false;
      log->warn("[meeting] mark_uploaded failed: {}", uploaded.error());
    }
  }
  // Tested again because marking may just have failed. Failing to clear the marker is only logged
  // and leaves the result synced.
  if (synced) {
    auto cleared = co_await p.runtime.run_blocking([&] { return store.clear_automatic_upload_marker(in.session_id); });
    if (!cleared) log->warn("[meeting] could not clear automatic recovery marker: {}", cleared.error());
    if (p.spawn_recording_prune) p.spawn_recording_prune();
  }
  co_return synced;
}

// The order sets the priority. An interrupted capture is an error even if audio exists, and
// missing audio is an error even if the service agreed. After that, a synced recording answers
// with the service's meeting id, a saved one with the local session id, and one that is neither
// with an error.
FinalizationOutcome decide_result(const FinalizeInput& in, bool synced, const std::optional<std::string>& meeting_id) {
  if (!in.pipeline_joined && !in.capture_finished) return fail(std::string(kRecordingInterrupted));
  if (!in.has_audio) return fail(std::string(kNoAudioCaptured));
  if (synced) return meeting_id;
  if (in.meta) return std::optional<std::string>(in.session_id);
  return fail(std::string(kNotSavedOrSynced));
}

}  // namespace

// `p` is held by reference across every suspension and must outlive the awaitable; `in` is owned
// by the coroutine.
boost::asio::awaitable<FinalizationOutcome> finalize_meeting_recording(FinalizePeers& p, FinalizeInput in) {
  auto log = logger(live::kCommandsTarget);
  auto& store = p.store;

  // 1. The automatic-upload marker. A pipeline that was not joined leaves `has_audio` to the
  // saved duration, which is unknown when saving failed too: mixed.wav itself then decides, so
  // a recording that holds audio is still offered for upload.
  bool mark = in.has_audio;
  if (!mark && !in.pipeline_joined && !in.meta) {
    mark = co_await p.runtime.run_blocking([&] { return wav_holds_audio(store, in.session_id); });
  }
  if (mark) {
    // Set before any contact with the service, so that a process ending halfway leaves the
    // recording marked for recovery.
    auto marked = co_await p.runtime.run_blocking([&] { return store.mark_automatic_upload(in.session_id); });
    if (!marked) log->warn("[meeting] could not save automatic recovery marker: {}", marked.error());
  }

  // 2 to 11.
  std::optional<std::string> backend_meeting_id;
  bool synced = false;
  // With no live session nothing is synced, and a saved recording answers with its local session
  // id.
  if (in.live) {
    backend_meeting_id = in.live->meeting_id;
    synced = co_await complete_with_service(p, in);
  }

  log->info("[meeting] meeting recording stopped (saved={} backend_meeting={} synced={})", in.meta.has_value(),
            debug_form(backend_meeting_id), synced);
  auto result = decide_result(in, synced, backend_meeting_id);
  // The reference to the live session goes with `in`.
  co_return result;
}

}  // namespace fenlo::meeting::recording
