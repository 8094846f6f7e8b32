/*
 * Turns a stopped recording into finished text: it ends the capture, waits for the speech stream,
 * sends the audio still unsent, takes the transcript and runs it through snippets, voice commands
 * or the text service before handing it to finish_dictation. complete_unified awaits these steps
 * in order, since later ones use what earlier ones left. The feeder cursor, the stream task and
 * the account are reached on the session's sequence, while blocking waits and service calls run on
 * the runtime's blocking threads. The session id goes along so that a step can tell its own
 * dictation from another.
 */
#include "dictation/completion.hpp"

#include <exception>
#include <tuple>

#include <fmt/format.h>

#include "dictation/context/app_category.hpp"
#include "base/log.hpp"
#include "dictation/app.hpp"
#include "text/voice_commands.hpp"

namespace fenlo::dictation {
namespace {

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::dictation_commands"); }
std::shared_ptr<spdlog::logger> ws_log() { return logger("fenlo_lib::cloud_websocket"); }

// Counts bytes, not characters: in UTF-8 an é adds 2 to the figure the logs call chars.
std::size_t byte_len(const std::optional<std::string>& text) { return text ? text->size() : 0; }

// What the selection capture left for this dictation, or the default.
struct Captured {
  context::AppCategory app_category = context::AppCategory::kGeneral;
  context::RequestCategory request_category = context::RequestCategory::kOther;
  std::optional<context::WindowContext> window;
  nlohmann::json context = nlohmann::json::object();
};

Captured take_captured(Dictation& app, std::uint64_t session) {
  Captured out;
  // Taking empties the record, so this works once per dictation; a record of another session gives
  // none and the defaults stand.
  auto taken = app.take_captured_context(session);
  if (!taken) return out;
  out.app_category = taken->snapshot.app_category;
  // Anything but a JSON object is dropped, because smart_process later adds a key to this value.
  if (taken->context.is_object()) out.context = std::move(taken->context);
  if (auto it = taken->results.find("app"); it != taken->results.end()) {
    // A result of another type than expected leaves the default in place; the entry is erased
    // either way.
    if (auto* category = std::get_if<context::RequestCategory>(&it->second)) out.request_category = *category;
    taken->results.erase(it);
  }
  if (auto it = taken->results.find("window"); it != taken->results.end()) {
    if (auto* window = std::get_if<context::WindowContext>(&it->second)) out.window = std::move(*window);
    taken->results.erase(it);
  }
  return out;
}

// Waits (blocking) until the stream start decided, at most `limit`. None when the time ran out.
std::optional<StreamStartStatus> wait_for_start(StatusCell::Receiver& status, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto current = status.current();
    if (current != StreamStartStatus::Pending) return current;
    // Rounding up keeps a remainder of 0.4 ms as a 1 ms wait; rounding down would make it 0 and
    // give up before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (status.wait_changed(left)) continue;
    // A decision may be written just as the wait ends without reporting a change, so the status is
    // read again before the writer is presumed gone. If it is still Pending and the writer lives,
    // the loop goes back to the deadline check.
    if (status.current() != StreamStartStatus::Pending) return status.current();
    // The writing end is gone: no decision will come.
    if (status.writer_gone()) return StreamStartStatus::Failed;
  }
}

// An empty list becomes none, so a request gets no value instead of a list without entries.
std::optional<std::vector<std::string>> non_empty(std::vector<std::string> values) {
  if (values.empty()) return std::nullopt;
  return values;
}

}  // namespace

// Meant for a blocking thread, since joining the capture thread can wait. The recorder is stopped
// first, so the recording does not go on during that wait.
Result<StoppedCapture> stop_capture_blocking(Dictation& app) {
  StoppedCapture out;
  {
    out.length_before_stop = app.recorder().get_recorded_len_16k();
    auto stopped = app.recorder().stop_recording();
    if (!stopped) return fail(stopped.error());
    out.samples = std::move(stopped->samples);
    out.start_16k = stopped->start_16k;
  }
  // The join comes before the captured context is taken: read_selection_context runs later and
  // finds what the thread left, if it ended in time.
  app.session().join_context_capture_thread();
  {
    // The braces release the settings lock before the foreground application is queried.
    auto settings = app.settings().lock();
    out.language = settings->language;
    out.auto_inject = settings->auto_inject;
  }
  if (auto foreground = app.apps().get_foreground_app_name()) out.target_app = foreground->name;
  return out;
}

namespace {

// The steps of complete_unified, in the order it calls them.

boost::asio::awaitable<Result<StoppedCapture>> stop_capture(Dictation& app) {
  // An exception on the blocking thread comes back through the co_await; here it becomes a failed
  // Result, which complete_dictation_or_recover answers by going back to Idle.
  try {
    co_return co_await app.runtime().run_blocking([&app] { return stop_capture_blocking(app); });
  } catch (const std::exception& e) {
    co_return fail(fmt::format("Task panicked: {}", e.what()));
  } catch (...) {
    co_return fail("Task panicked: unknown panic");
  }
}

// Stops the feeder's cursor; answers how far the feeder had sent. A tick runs wholly before or
// wholly after this, on the same sequence.
boost::asio::awaitable<std::uint64_t> stop_feeder_cursor(Dictation& app, std::uint64_t session) {
  auto stopping = app.session().run_on_sequence([&app, session]() -> std::uint64_t {
    auto& cursor = app.session().cursor();
    // A cursor that belongs to another dictation is left untouched. The 0 then means nothing was
    // sent, so send_unsent_audio starts at the first retained sample.
    if (cursor.session_id != session) return 0;
    cursor.stopped = true;
    cursor.chunks.reset();
    return cursor.sent_position;
  });
  co_return co_await std::move(stopping);
}

struct SelectionContext {
  Captured captured;
  std::string context_text;
  std::string context_source;
  bool smart_mode = false;
};

// What the selection capture left and the smart-mode switch, logged as the dictation saw them.
SelectionContext read_selection_context(Dictation& app, std::uint64_t session) {
  SelectionContext out;
  out.captured = take_captured(app, session);
  std::tie(out.context_text, out.context_source) = app.records().manager.dictation_context_snapshot();
  log()->info("[SELECTION] DictationManager: context_source={}, context_text={} chars", out.context_source,
              out.context_text.size());
  if (out.captured.window) {
    log()->info("[SELECTION] WindowContext: selected_text={} chars, text_before_cursor={} chars",
                byte_len(out.captured.window->selected_text), byte_len(out.captured.window->text_before_cursor));
  } else {
    log()->info("[SELECTION] WindowContext: None (background thread may not have captured it)");
  }
  // The switch is read once here, so a settings change during the later waits does not alter the
  // path of this dictation.
  out.smart_mode = app.settings().lock()->smart_mode_enabled;
  log()->info("Smart mode: {}, Category: {}, Context source: {}", out.smart_mode,
              context::log_form(out.captured.request_category), out.context_source);
  return out;
}

// Whether the stream came up: waits (bounded) for a start still deciding.
boost::asio::awaitable<StreamStartStatus> await_stream_start(Dictation& app, std::uint64_t session) {
  auto& stream = app.stream();
  // Failed is the starting value, so a timeout, or no task and no active stream for this session,
  // needs no assignment of its own.
  StreamStartStatus status = StreamStartStatus::Failed;
  auto taking = app.session().run_on_sequence([&app, session] { return app.session().take_stream_task_for(session); });
  std::optional<DictationStreamTask> task = co_await std::move(taking);
  if (task) {
    const auto limit = app.limits().stream_start_wait;
    // The lambda borrows task from this coroutine's frame, which stays alive because the co_await
    // does not return until the wait has ended.
    auto decided = co_await app.runtime().run_blocking([&task, limit] { return wait_for_start(task->status, limit); });
    if (decided) {
      status = *decided;
    } else {
      log()->warn("[dictaphone] stream start still pending at stop; giving up");
      // After giving up, the status stays Failed, and send_unsent_audio then sends nothing.
      if (task->abort) task->abort();
    }
  } else if (stream.is_active() && stream.is_active_for(session)) {
    // No start task is left for this session, yet the stream already serves it, so the start had
    // succeeded earlier.
    status = StreamStartStatus::Ready;
  }
  // Reached whether the start succeeded, failed or timed out, so this session does not go on
  // asking for a stream.
  auto releasing =
      app.session().run_on_sequence([&app, session] { return app.session().release_stream_wanted(session); });
  (void)co_await std::move(releasing);
  co_return status;
}

// The audio the feeder had not sent yet. The recorder reports where its retained audio starts,
// so a trimmed recording still lines up with the feeder's absolute position.
void send_unsent_audio(Dictation& app, std::uint64_t session, StreamStartStatus status,
                       const StoppedCapture& stopped, std::uint64_t sent_position) {
  auto& stream = app.stream();
  if (status != StreamStartStatus::Ready || !stream.is_active() || !stream.is_active_for(session)) return;
  // Both positions count 16 kHz samples. With 48000 sent and the retained audio starting at 16000,
  // the offset is 32000. With only 8000 sent it is 0, where the unsigned subtraction would wrap to
  // a huge number.
  std::uint64_t start = sent_position > stopped.start_16k ? sent_position - stopped.start_16k : 0;
  // subspan needs an offset within the samples; a sent position past their end leaves an empty
  // rest.
  start = std::min<std::uint64_t>(start, stopped.samples.size());
  send_in_pieces(stream, std::span<const float>(stopped.samples).subspan(start));
}

struct FinalTranscript {
  std::string raw_text;
  bool dropped = false;
};

// Commits, leaves the service its time for the last transcript, closes, and takes the text.
boost::asio::awaitable<FinalTranscript> await_final_transcript(Dictation& app, std::uint64_t session) {
  auto& stream = app.stream();
  FinalTranscript out;
  // The stream may be serving another dictation by now, whose transcript must not be taken, so the
  // result stays empty.
  if (!stream.is_active_for(session)) co_return out;
  // The session taken here is also closed here, even when the stream is no longer active and
  // nothing gets committed.
  if (auto scribe = stream.take_session()) {
    if (stream.is_active()) {
      auto committed = co_await stt::commit_scribe(*scribe);
      if (!committed) ws_log()->warn("[dictaphone] final commit failed: {}", committed.error());
      const auto wait = app.limits().last_transcript_wait;
      // The sleep goes to a blocking thread so that the coroutine's executor stays free, and
      // through the application's clock so that a substituted clock controls it. A failed commit
      // does not skip it: transcripts already on their way may still arrive.
      co_await app.runtime().run_blocking([&app, wait] {
        app.clock().sleep_for(wait);
        return 0;
      });
    }
    (void)co_await stt::close_scribe(*scribe);
  }
  // The stream is ended only after the wait and the close, so text that arrived meanwhile is part
  // of the result.
  if (auto ended = stream.end_for(session)) {
    out.raw_text = std::move(ended->text);
    out.dropped = ended->dropped;
    ws_log()->info("[dictaphone] WS stopped, raw text: {} chars, dropped={}", out.raw_text.size(), out.dropped);
  }
  co_return out;
}

// Nothing was transcribed: back to Idle with the error that says why (none for a cancel).
boost::asio::awaitable<void> report_empty_transcript(Dictation& app, std::uint64_t session,
                                                     StreamStartStatus status, bool dropped, float duration_seconds) {
  std::string_view code;
  std::string_view message;
  // The dropped flag counts only after a Ready start; a stream that never came up reports
  // stream-start-failed even with the flag set.
  if (status == StreamStartStatus::Ready && dropped) {
    code = "stream-dropped";
    message = "transcription stream closed before any text arrived";
  } else if (status == StreamStartStatus::Ready) {
    code = "no-transcript";
    message = "no speech was transcribed";
  } else {
    code = "stream-start-failed";
    message = "transcription stream never connected";
  }
  log()->warn("[dictaphone] {} ({:.1f}s of audio)", message, duration_seconds);
  // Read before the reset: the change to Idle clears the flag, and a cancelled dictation shows
  // no error.
  const bool cancelled = app.records().manager.cancel_while_finishing.load();
  co_await app.session().reset_dictation_to_idle_on_sequence(session);
  if (!cancelled) app.notices().emit_dictation_error(code, message, desktop::json{{"has_text", false}});
}

// Processing, shown in the state, the tray and the overlay with the text so far.
boost::asio::awaitable<void> show_processing(Dictation& app, std::uint64_t session,
                                             const std::string& processed) {
  auto& manager = app.records().manager;
  auto changing = app.session().run_on_sequence(
      [&manager, session] { return manager.set_dictation_state_for_session(session, DictationState::Processing); });
  (void)co_await std::move(changing);
  app.tray().set_tray_state(app::TrayState::Processing);
  DictationStatus processing;
  processing.state = DictationState::Processing;
  processing.partial_text = processed;
  (void)app.desktop().emit(kStateChangedEvent, to_json(processing));
}

struct Transformed {
  std::string final_text;
  bool polished = false;
  // Cancelled while finishing: the raw text goes on without the service.
  bool cancel_path = false;
};

// What the service needs of the dictation besides the text.
struct ServiceInput {
  std::string processed;
  std::string category;
  std::string language;
  std::optional<std::vector<std::string>> session_history;
};

std::optional<std::vector<std::string>> read_vocabulary(Dictation& app) {
  // The list is copied under the lock, so the request is built and sent without holding the
  // settings.
  auto settings = app.settings().lock();
  return non_empty(settings->vocabulary);
}

// Smart mode: the service decides between dictating and transforming the selection.
boost::asio::awaitable<std::string> smart_process(Dictation& app, std::uint64_t session,
                                                  const ServiceInput& input, const SelectionContext& selection,
                                                  const StoppedCapture& stopped) {
  auto& manager = app.records().manager;
  const auto& context_source = selection.context_source;
  std::optional<std::string> selected_text;
  // For any other source selected_text stays empty, which later rules out a transform.
  if ((context_source == "selected_text" || context_source == "last_dictation") && !selection.context_text.empty()) {
    selected_text = selection.context_text;
  }
  log()->info("[SELECTION] Smart mode selected_text for API: {} chars", byte_len(selected_text));
  nlohmann::json smart_context = selection.captured.context;
  smart_context["selection_source"] = context_source;
  app.diagnostic(fmt::format("complete_unified: STEP 4 calling smart_process, text={} chars, selected={} chars",
                             input.processed.size(), byte_len(selected_text)));
  SmartRequest request{input.processed, selected_text,         input.category,     input.language,
                       smart_context,   input.session_history, read_vocabulary(app)};
  const std::string body = to_json_text(request);
  // Runs on a blocking thread and borrows body from this frame, which outlives the awaited call.
  // Request and parse failures come back as the same kind of error and lead to the same fallback.
  auto call = [&app, &body]() -> Result<SmartResponse> {
    auto text = post_dictaphone(app.api(), app.http_trust(), kSmartPath, body, app.limits().smart_timeout);
    if (!text) return fail(text.error());
    auto read = read_smart_response(*text);
    if (!read) return fail("Failed to parse response: " + read.error());
    return read;
  };
  auto answered = co_await app.runtime().run_blocking(call);
  SmartResponse response;
  if (answered) {
    response = std::move(*answered);
  } else {
    log()->warn("[dictaphone] smart failed, falling back to dictate: {}", answered.error());
    // The text goes on as a dictate answer, so a service failure costs the rewriting and not the
    // words.
    response = SmartResponse{"dictate", input.processed, answered.error(), std::nullopt};
  }
  // Marked after an answer and a fallback alike, so the timing includes the time a failed call
  // took.
  app.notices().with_marks([&](DictationTimingMarks& marks) { marks.processed = app.clock().now(); });
  // A transform needs a text to work on. Only the intent changes here; result_text goes on as the
  // service returned it.
  if (response.intent == "transform" && !selected_text) {
    log()->warn("Smart mode returned 'transform' but no selected_text (context_source={}). Falling back to 'dictate'.",
                context_source);
    response.intent = "dictate";
  }
  app.diagnostic(fmt::format("complete_unified: smart result intent={}, text={} chars", response.intent,
                             response.result_text.size()));
  log()->info("Smart mode result: intent={}, result={} chars", response.intent, response.result_text.size());
  nlohmann::json result_event = nlohmann::json::object();
  result_event["intent"] = response.intent;
  result_event["result_text"] = response.result_text;
  result_event["original_text"] = response.original_text ? nlohmann::json(*response.original_text) : nlohmann::json();
  (void)app.desktop().emit(kSmartResultEvent, result_event);

  std::optional<std::size_t> replacement;
  // Taken whatever the intent, so an unused replacement does not linger in the record after this
  // dictation.
  replacement = app.take_last_dictation_replacement(session);
  // The cancel flag is read after the service call because the user may have cancelled while it
  // ran; the text already in the application is then left unselected.
  if (response.intent == "transform" && context_source == "last_dictation" && replacement &&
      !manager.cancel_while_finishing.load()) {
    const std::size_t n = *replacement;
    // With n = 12 the last 12 characters typed are selected backwards, so that the text inserted
    // next can take their place. A length of 0, or auto_inject switched off, skips this, and a
    // failed selection is logged without stopping the dictation.
    if (stopped.auto_inject && n > 0) {
      log()->info("Transform: selecting {} chars backwards for replacement", n);
      auto selected = co_await app.runtime().run_blocking(
          [&app, n] { return app.injector().select_last_injected_text(static_cast<std::uint32_t>(n)); });
      if (!selected) log()->warn("Failed to select backwards: {}", selected.error().message());
    }
  }
  co_return std::move(response.result_text);
}

// Without smart mode: the service polishes the text; on failure the text goes on as it is.
boost::asio::awaitable<Transformed> legacy_polish(Dictation& app, const ServiceInput& input,
                                                  const SelectionContext& selection) {
  app.diagnostic("complete_unified: smart mode DISABLED, using legacy polish");
  std::optional<nlohmann::json> window_json;
  if (selection.captured.window) window_json = context::window_context_to_json(*selection.captured.window);
  PolishRequest request{input.processed, input.category, input.language, window_json, input.session_history,
                        read_vocabulary(app)};
  const std::string body = to_json_text(request);
  auto call = [&app, &body]() -> Result<PolishResponse> {
    auto text = post_dictaphone(app.api(), app.http_trust(), kPolishPath, body, app.limits().polish_timeout);
    if (!text) return fail(text.error());
    auto read = read_polish_response(*text);
    if (!read) return fail("Failed to parse response: " + read.error());
    return read;
  };
  auto answered = co_await app.runtime().run_blocking(call);
  Transformed out;
  if (answered) {
    out.final_text = std::move(answered->polished);
    out.polished = true;
  } else {
    log()->warn("[dictaphone] polish failed, returning raw: {}", answered.error());
    // polished stays false here, which tells finish_dictation that the text did not come from the
    // service.
    out.final_text = input.processed;
  }
  app.notices().with_marks([&](DictationTimingMarks& marks) { marks.processed = app.clock().now(); });
  co_return out;
}

// Snippets first; otherwise voice commands in text editors, then the service.
boost::asio::awaitable<Transformed> apply_transforms(Dictation& app, std::uint64_t session,
                                                     const std::string& raw_text, const std::string& language,
                                                     const SelectionContext& selection, const StoppedCapture& stopped) {
  Transformed out;
  // The snippet is matched against the raw transcript, before voice commands can change it. A
  // match returns at once, even for a cancelled dictation, without showing Processing or calling
  // the service.
  if (auto expansion = app.snippets().expand_snippet(raw_text)) {
    log()->info("Snippet matched: {} chars \u2192 {} chars", raw_text.size(), expansion->size());
    out.final_text = std::move(*expansion);
    co_return out;
  }
  // Checked ahead of the Processing state and the service call, so a dictation cancelled by now
  // goes through neither.
  if (app.records().manager.cancel_while_finishing.load()) {
    out.final_text = raw_text;
    out.cancel_path = true;
    co_return out;
  }
  app.diagnostic(
      fmt::format("complete_unified: STEP 4 smart_mode={}, text_len={}", selection.smart_mode, raw_text.size()));
  ServiceInput input;
  input.processed = raw_text;
  if (selection.captured.app_category == context::AppCategory::kTextEditor) {
    // The commands act on input.processed alone; raw_text stays as it was because complete_unified
    // hands it to finish_dictation beside the final text.
    input.processed = text::apply_voice_commands(raw_text, language);
    if (input.processed != raw_text) {
      log()->info("Voice commands applied: {} chars -> {} chars", raw_text.size(), input.processed.size());
    }
  }
  co_await show_processing(app, session, input.processed);
  input.session_history = non_empty(app.session_context().session_history_texts());
  input.category = std::string(name(selection.captured.request_category));
  input.language = language;

  if (!selection.smart_mode) co_return co_await legacy_polish(app, input, selection);
  out.final_text = co_await smart_process(app, session, input, selection, stopped);
  out.polished = true;
  co_return out;
}

}  // namespace

// The failed Result comes from stopping the recording. A recording that is too short and an empty
// transcript reset the state themselves and return an empty result as success, so the recovery in
// complete_dictation_or_recover does not run for them.
boost::asio::awaitable<Result<DictationResult>> complete_unified(Dictation& app, std::uint64_t session) {
  app.diagnostic("complete_unified: entered");
  std::optional<std::string> history_account;
  auto reading = app.session().run_on_sequence([&app] { return app.session().session_account(); });
  // The account is read before the first slow step and kept only when it belongs to this session;
  // otherwise history_account stays empty.
  if (SessionAccount account = co_await std::move(reading); account.session_id == session) {
    history_account = std::move(account.account_key);
  }

  auto capture = co_await stop_capture(app);
  if (!capture) co_return fail(capture.error());
  StoppedCapture& stopped = *capture;
  app.notices().with_marks([&](DictationTimingMarks& marks) { marks.recording_stopped = app.clock().now(); });
  const float duration_seconds = static_cast<float>(stopped.samples.size()) / 16000.0f;
  // The feeder is stopped after the recorder, so the position it answers is final and can be set
  // against the complete recording.
  const std::uint64_t sent_position = co_await stop_feeder_cursor(app, session);
  const SelectionContext selection = read_selection_context(app, session);

  // At 16 kHz, 0.3 s is 4800 samples: 4799 end here and 4800 go on. This path does not wait for
  // the stream start, so it stops the session itself before the state goes to Idle.
  if (stopped.samples.empty() || duration_seconds < 0.3f) {
    log()->info("Too short recording ({:.1f}s), returning to idle", duration_seconds);
    auto stopping = app.session().stop_dictation_session_on(app.runtime().blocking_executor(), session, true);
    co_await std::move(stopping);
    co_await app.session().reset_dictation_to_idle_on_sequence(session);
    co_return empty_result(duration_seconds);
  }

  const StreamStartStatus status = co_await await_stream_start(app, session);
  send_unsent_audio(app, session, status, stopped, sent_position);
  FinalTranscript transcript = co_await await_final_transcript(app, session);
  // The stream's own language comes first; the one read from the settings at the stop serves when
  // the stream has none.
  const std::string language = app.stream().dictation_language().value_or(stopped.language);
  app.diagnostic(fmt::format("complete_unified: stream={}, raw result: {} chars, dropped={}", log_name(status),
                             transcript.raw_text.size(), transcript.dropped));
  // Trimming serves this test only, and the untrimmed text goes on. A transcript of nothing but
  // spaces or line breaks counts as empty.
  if (api::trim_unicode_whitespace(transcript.raw_text).empty()) {
    co_await report_empty_transcript(app, session, status, transcript.dropped, duration_seconds);
    co_return empty_result(duration_seconds);
  }
  app.notices().with_marks([&](DictationTimingMarks& marks) { marks.transcribed = app.clock().now(); });

  auto transforming = apply_transforms(app, session, transcript.raw_text, language, selection, stopped);
  Transformed transformed = co_await std::move(transforming);

  FinishContext finish{language,
                       history_account,
                       stopped.target_app,
                       std::string(name(selection.captured.app_category)),
                       session,
                       duration_seconds,
                       stopped.auto_inject,
                       selection.captured.request_category};
  // Built as a named value: GCC 12 mishandles non-trivial temporaries inside a co_await operand.
  auto finishing = finish_dictation(app, std::move(finish), transcript.raw_text, std::move(transformed.final_text),
                                    transformed.polished);
  DictationResult result = co_await std::move(finishing);
  // A dictation that took the cancel path gets no notice about a dropped stream, just as a
  // cancelled one gets no error for an empty transcript.
  if (!transformed.cancel_path) app.notices().emit_stream_dropped_notice(transcript.dropped);
  co_return result;
}

boost::asio::awaitable<Result<DictationResult>> complete_dictation_or_recover(Dictation& app,
                                                                              std::uint64_t session) {
  auto result = co_await complete_unified(app, session);
  if (result) co_return result;
  log()->error("complete_unified failed, recovering to Idle: {}", result.error());
  // The order matters: the session is stopped, then the state turns Idle, and only then is the
  // error announced, so whoever reacts to it finds the reset done. The failed result is still
  // returned to the caller.
  auto stopping = app.session().stop_dictation_session_on(app.runtime().blocking_executor(), session, true);
  co_await std::move(stopping);
  co_await app.session().reset_dictation_to_idle_on_sequence(session);
  app.notices().emit_dictation_error("other", result.error(), desktop::json::object());
  co_return result;
}

}  // namespace fenlo::dictation
