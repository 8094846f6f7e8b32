/*
 * Turns a stop request into one finalization per session, whose outcome answers the caller. The
 * capture slot, the live session slot and the finalization registry are the shared state: the
 * capture and the live session are taken out of their slots, so one stop owns them, while the
 * registry lets a repeated stop wait for the same outcome. Each closing step yields a small result
 * (the join, two clean flags, the notes, the saved meta), and these are gathered into the
 * FinalizeInput handed to the spawned task. A failed join or save does not break the chain; the
 * finalization gets what there is.
 */
#include "meeting/recording/stop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "meeting/live/diarization.hpp"
#include "meeting/live/diarization_stream.hpp"

namespace fenlo::meeting::recording {

namespace {

using nlohmann::json;

// An absent value becomes an explicit null, so the key stays in the payload: a session without an
// invite sends "calendarInviteId": null.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// Rethrows the stored exception to reach its text; anything not derived from std::exception gets
// the fixed wording. The pointer must not be null, which spawn_finalization checks before it calls
// this.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Only raises the flag and leaves the capture in its slot, because the caller does not hold the
// operation lock yet. An empty slot or another session's id changes nothing, so a late stop cannot
// end a newer recording.
void signal_capture_stop(capture::ActiveCaptureSlot& slot, std::string_view session_id) {
  std::lock_guard lock(slot.mutex);
  if (slot.active && slot.active->session_id == session_id) slot.active->capture_stop_flag->store(true);
}

// Moves ownership of the capture to the caller. The exchange matters: a plain move would leave the
// optional engaged with a hollow capture, and the next stop would take that for a running one.
std::optional<capture::ActiveCapture> take_capture(capture::ActiveCaptureSlot& slot, std::string_view session_id) {
  std::lock_guard lock(slot.mutex);
  if (!slot.active || slot.active->session_id != session_id) return std::nullopt;
  return std::exchange(slot.active, std::nullopt);
}

// The live speaker separation's stream drains (bounded inside) and its open turns close.
boost::asio::awaitable<bool> finish_live_diarization(StopPeers& p, live::LiveSession& live) {
  if (p.finish_diarization) co_return co_await p.finish_diarization(live);
  auto state = live.diarization;
  // Without a speaker separation there are no labels to vouch for, so the answer is false.
  if (!state) co_return false;
  auto drain = [state] { live::stop_diarization_stream(*state); };
  co_await p.runtime.run_blocking(std::move(drain));
  co_return diarization_clean(*state);
}

// The live speech-to-text stream's close. Answers whether the transcript is clean.
boost::asio::awaitable<bool> close_live_transcription(StopPeers& p, live::LiveSession& live) {
  auto log = logger(live::kCommandsTarget);
  // Read before the stop flag and the reconnect signal are raised, since those may themselves
  // change the connection state. The return value needs a settled connection at both moments:
  // connected before but reconnecting afterwards gives false.
  const bool clean_before = live.connected.load() && !live.reconnecting.load();
  live.stopped->store(true);
  live.reconnect_signal->raise();
  std::optional<stt::ScribeSession> scribe;
  {
    // The lock covers just the exchange and is gone before the first co_await; holding a mutex
    // across a suspension would block other threads and might unlock it on the wrong one. From
    // here on the session's scribe slot is empty and this coroutine owns the stream.
    std::lock_guard lock(live.scribe_mutex);
    scribe = std::exchange(live.scribe, std::nullopt);
  }
  if (p.release_dictation_stream) p.release_dictation_stream();
  if (scribe) {
    auto committed = co_await stt::commit_scribe(*scribe);
    if (!committed) {
      // A failed commit does not end the closing: the stream is still given its pause and closed.
      // The flag on the live session, not the return value, records that the streamed text may
      // lack its end.
      live.needs_full_retranscription.store(true);
      log->warn("[scribe] final commit failed: {}", committed.error());
    }
    // The service's last committed transcripts arrive after the commit.
    co_await p.runtime.run_blocking([&p] { p.clock.sleep_for(kScribeSettlePause); });
    const bool closed = co_await stt::close_scribe(*scribe);
    if (!closed) {
      live.needs_full_retranscription.store(true);
      log->warn("[scribe] close did not complete before timeout — full re-transcription required");
    }
    scribe.reset();
  }
  co_return clean_before && live.connected.load() && !live.reconnecting.load();
}

// The session ends for everyone else at once: detection, the safeguards, the stopped event and
// the tray do not wait for the files.
void end_session(StopPeers& p, const std::string& session_id) {
  auto announced = p.current_meeting_session ? p.current_meeting_session() : current_meeting_session_stand_in(p.slot);
  p.detection_recording_active.store(false);
  (void)p.slot.end_recording_session();
  if (p.end_recording_safeguards) p.end_recording_safeguards(session_id);
  if (p.app) (void)p.app->emit(kRecordingStoppedEvent, stopped_event_payload(announced));
  if (p.refresh_tray) p.refresh_tray();
}

// A pipeline that never started, or a join that throws, yields the default PipelineJoin, so the
// stop still goes on to save the files. The lambda may capture by reference because this frame
// stays suspended until the blocking call returns.
boost::asio::awaitable<capture::PipelineJoin> join_pipeline(StopPeers& p, capture::ActiveCapture& capture) {
  capture::PipelineJoin join;
  if (capture.pipeline.thread.started()) {
    try {
      join = co_await p.runtime.run_blocking([&] { return capture::join_capture_pipeline(capture.pipeline, p.clock); });
    } catch (const std::exception& e) {
      logger(live::kCommandsTarget)->error("[capture] pipeline join failed: {}", e.what());
    }
  }
  co_return join;
}

// The session's notes, unless they are blank.
std::optional<std::string> session_notes(StopPeers& p, const std::string& session_id) {
  // Ending the session changes just its status, so the notes can still be read from the slot here.
  // The id is compared because the slot may hold another session by now.
  auto locked = p.slot.lock();
  if (!locked.has_session()) return std::nullopt;
  auto snapshot = locked.snapshot_recording_session();
  if (snapshot.session_id != session_id || api::trim_unicode_whitespace(snapshot.notes).empty()) return std::nullopt;
  return std::move(snapshot.notes);
}

// The transcript as it stands at the stop, its committed part told to the meeting view.
std::string final_transcript(StopPeers& p, const std::string& session_id) {
  // Has to run after the speech-to-text stream is closed, or the text committed during the settle
  // pause would be missing. Without a reader the transcript is empty.
  std::string transcript = p.current_transcript_text ? p.current_transcript_text() : std::string();
  if (p.emit_meeting_transcript_state) {
    p.emit_meeting_transcript_state(session_id, p.committed_transcript_text ? p.committed_transcript_text() : "", "");
  }
  return transcript;
}

// transcript.txt, notes.txt and the final meta.json; none when they could not be saved.
boost::asio::awaitable<std::optional<store::RecordingMeta>> save_recording_files(
    StopPeers& p, const std::string& session_id, std::string transcript, const std::optional<std::string>& notes,
    const capture::PipelineJoin& join, bool capture_finished) {
  auto log = logger(live::kCommandsTarget);
  auto saved = co_await p.runtime.run_blocking([&] {
    // The transcript is passed as a present value even when it is empty, while blank notes arrive
    // as no value at all.
    return p.store.finalize_recording_files(session_id, std::optional<std::string>(transcript), notes);
  });
  if (!saved) {
    log->warn("[meeting] save failed: {}", saved.error());
    co_return std::nullopt;
  }
  log->info("[meeting] saved: {} ({:.1f}s, streamed={}, checkpoint_complete={})", session_id,
            saved->duration_seconds, join.joined, capture_finished);
  co_return std::move(*saved);
}

// Starts the finalization and registers its completion; the caller registers it before the
// permit goes back, so a second stop waiting for the permit finds it. It completes when the
// task ends, whether anybody waits or not.
FinalizationCompletion spawn_finalization(StopPeers& p, FinalizeInput input) {
  // Shared ownership keeps these peers alive for the detached task, which may outlast the
  // coroutine that spawned it. What they refer to must live longer still.
  auto finalize_peers = std::make_shared<FinalizePeers>(FinalizePeers{.runtime = p.runtime,
                                                                      .clock = p.clock,
                                                                      .store = p.store,
                                                                      .sync_recording_folder = p.sync_recording_folder,
                                                                      .spawn_recording_prune = p.spawn_recording_prune});
  // Copied first, because the input is moved into the task below while the registry needs the id.
  const std::string session_id = input.session_id;
  auto [completion, complete] = FinalizationCompletion::make();
  p.finalizations.add(session_id, completion);
  boost::asio::co_spawn(
      p.runtime.executor(),
      [](std::shared_ptr<FinalizePeers> peers, FinalizeInput in) -> boost::asio::awaitable<FinalizationOutcome> {
        co_return co_await finalize_meeting_recording(*peers, std::move(in));
      }(finalize_peers, std::move(input)),
      [complete](std::exception_ptr error, FinalizationOutcome outcome) {
        if (error) {
          complete(fail(fmt::format("{}: {}", kNotSavedOrSynced, describe(error))));
        } else {
          complete(std::move(outcome));
        }
      });
  return completion;
}

}  // namespace

json stopped_event_payload(const std::optional<StoppedMeetingSession>& session) {
  if (!session) return json::object();
  return json{{"calendarInviteId", optional_text(session->calendar_invite_id)},
              {"meetingUrl", optional_text(session->meeting_url)},
              {"session_id", session->session_id},
              {"started_at_ms", session->started_at_ms}};
}

std::optional<StoppedMeetingSession> current_meeting_session_stand_in(const RecordingSessionSlot& slot) {
  auto locked = slot.lock();
  if (!locked.has_session()) return std::nullopt;
  auto session = locked.snapshot_recording_session();
  if (session.status != RecordingStatus::Recording) return std::nullopt;
  // A start before the epoch would turn into a huge number in the unsigned field, so it is sent as
  // 0: -5 ms gives 0, 1500 ms gives 1500.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(session.started_at.time_since_epoch()).count();
  return StoppedMeetingSession{.session_id = session.session_id,
                               .calendar_invite_id = session.calendar_invite_id,
                               .meeting_url = session.meeting_url,
                               .started_at_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0};
}

boost::asio::awaitable<FinalizationOutcome> stop_meeting_recording_session(StopPeers& p, std::string session_id) {
  auto blocking = p.runtime.blocking_executor();

  // The capture hears the stop before anything waits; a stop that is already finalizing
  // (or done) is answered from its entry.
  signal_capture_stop(p.active_capture, session_id);
  // Looked up before the lock is requested, so a repeated stop does not queue behind an unrelated
  // operation.
  std::optional<FinalizationCompletion> running = p.finalizations.find_recording_finalization(session_id);
  if (running) {
    FinalizationOutcome outcome = co_await running->wait(blocking);
    co_return outcome;
  }
  auto permit = co_await p.slot.operation_lock().acquire_async(p.clock, std::nullopt, blocking);
  // Looked up again because the wait may have been long. Of two stops that both found nothing
  // above, the first registers its finalization and gives the permit back; the second then finds
  // that entry here instead of failing on the empty capture slot.
  running = p.finalizations.find_recording_finalization(session_id);
  if (running) {
    // Returned before waiting, so other recording operations are not held up for as long as the
    // finalization takes.
    permit.reset();
    FinalizationOutcome outcome = co_await running->wait(blocking);
    co_return outcome;
  }

  auto capture = take_capture(p.active_capture, session_id);
  if (!capture) co_return fail(std::string(kRecordingSessionChanged));
  // Set again for a capture that entered the slot after the early signal found nothing there.
  capture->capture_stop_flag->store(true);
  end_session(p, session_id);

  const capture::PipelineJoin join = co_await join_pipeline(p, *capture);
  // Read after the join, so it reflects what the pipeline managed to finish.
  const bool capture_finished = capture->capture_finished->load();
  auto live = p.live_sessions.take(session_id);
  bool labels_clean = false;
  if (live) labels_clean = co_await finish_live_diarization(p, *live);
  const std::optional<std::string> notes = session_notes(p, session_id);
  bool transcript_clean = false;
  if (live) transcript_clean = co_await close_live_transcription(p, *live);
  std::string transcript = final_transcript(p, session_id);
  std::optional<store::RecordingMeta> meta =
      co_await save_recording_files(p, session_id, std::move(transcript), notes, join, capture_finished);
  // A joined pipeline has counted its samples, and that count decides even against the saved
  // duration: 0 samples gives false although the meta says 3.0 seconds. Without a join the meta
  // decides, and when the save failed too, there is no audio.
  const bool has_audio =
      join.joined ? join.mixed_samples.value_or(0) > 0 : meta.has_value() && meta->duration_seconds > 0.0;

  // The live session is moved away here, so both closing steps above have to be done with it.
  FinalizationCompletion completion = spawn_finalization(p, FinalizeInput{.session_id = session_id,
                                                                          .meta = std::move(meta),
                                                                          .live = std::move(live),
                                                                          .pipeline_joined = join.joined,
                                                                          .capture_finished = capture_finished,
                                                                          .has_audio = has_audio,
                                                                          .diarization_clean = labels_clean,
                                                                          .transcript_clean = transcript_clean});
  permit.reset();
  co_return co_await completion.wait(blocking);
}

void register_stop_command(bridge::Dispatcher& dispatcher, StopPeers& peers) {
  dispatcher.bind_deferred("stop_meeting_recording", [&peers](const bridge::Call& call, bridge::Reply reply) {
    auto session_id = call.string("sessionId");
    // The arguments are passed as parameters so that they live in the coroutine frame. The peers
    // are passed by reference and must outlive the command.
    peers.runtime.spawn([](StopPeers& p, std::string id, bridge::Reply reply) -> boost::asio::awaitable<void> {
      // Starts as a failure and is replaced by the result. An exception becomes a failure text as
      // well, so the page gets its reply in that case too.
      FinalizationOutcome outcome = fail(std::string(kNotSavedOrSynced));
      try {
        outcome = co_await stop_meeting_recording_session(p, std::move(id));
      } catch (const std::exception& e) {
        outcome = fail(fmt::format("{}: {}", kNotSavedOrSynced, e.what()));
      }
      if (!outcome) {
        reply(fail(outcome.error()));
      } else {
        // A success may hold no string, hence the second test: a string is sent as JSON text, an
        // empty success as null.
        reply(Result<bridge::json>(*outcome ? bridge::json(**outcome) : bridge::json(nullptr)));
      }
    }(peers, std::move(session_id), std::move(reply)));
  });
}

}  // namespace fenlo::meeting::recording
