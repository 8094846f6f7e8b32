/*
 * Takes each committed piece of speech-to-text output, places it on the recording's time line,
 * labels speakers when there are turns, appends it to the live view and posts it to the service.
 * Placing and labelling run on the caller's thread; posting, with its retries, runs as a blocking
 * task that shares the session. The session's in-flight counter and settle signal tell waiters
 * when such a task has finished, and a record that could not be delivered sets the flag for a full
 * retranscription. Separately, a coroutine polls the transcript and emits its state when the text
 * has changed.
 */
#include "meeting/live/transcript.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/log.hpp"
#include "meeting/live/diarization.hpp"
#include "meeting/live/speakers.hpp"
#include "text/white_space.hpp"

namespace fenlo::meeting::live {

using namespace std::chrono_literals;
using stt::TranscriptSegment;

namespace {

constexpr Clock::Duration kTranscriptEmitInterval = 500ms;
// The pause before the second attempt; it doubles after each further failure.
constexpr Clock::Duration kFirstRetryPause = 500ms;

std::optional<double> shifted(std::optional<double> t, double offset) {
  if (!t) return std::nullopt;
  const double value = *t + offset;
  // A time that is not a finite number cannot be placed; the word keeps its text.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

CommittedSegment to_committed_segment(const TimedSegment& s) {
  std::vector<TimedWord> words;
  words.reserve(s.words.size());
  for (const auto& w : s.words) words.push_back({.text = w.text, .start = w.start, .end = w.end});
  return {.text = s.text, .start = s.start, .end = s.end, .speaker = s.speaker, .words = std::move(words)};
}

}  // namespace

nlohmann::ordered_json to_json(const TranscriptSegment& segment) {
  // Absent fields are left out here, unlike in the records sent to the service, which carry them
  // as null.
  nlohmann::ordered_json out{{"text", segment.text}};
  if (segment.start) out["start"] = *segment.start;
  if (segment.end) out["end"] = *segment.end;
  if (segment.speaker) out["speaker"] = *segment.speaker;
  return out;
}

nlohmann::ordered_json transcript_state_payload(std::string_view session_id, const std::string& committed,
                                                const std::string& partial,
                                                const std::vector<TranscriptSegment>& segments) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& s : segments) list.push_back(to_json(s));
  // A generic object: keys in ascending byte order.
  nlohmann::ordered_json payload;
  // ordered_json keeps the order of insertion, so these four assignments must stay in alphabetical
  // order to keep the payload's key order.
  payload["committed"] = committed;
  payload["partial"] = partial;
  payload["segments"] = std::move(list);
  payload["session_id"] = session_id;
  return payload;
}

void apply_committed_transcript(const LiveFeedContext& ctx, const std::shared_ptr<LiveSession>& live,
                                stt::ScribeCommitted committed, double offset) {
  // A single non-finite offset would otherwise make every time of the piece unusable, so the piece
  // is placed without a shift.
  if (!std::isfinite(offset)) offset = 0.0;
  // 1. The span: the piece's own times when both are usable, else the arrival clock.
  double span_start = 0.0;
  double span_end = 0.0;
  const auto& st = committed.start_time;
  const auto& et = committed.end_time;
  // The sums are tested as well as the parts, since two finite numbers can add up to infinity. An
  // end before the start also sends the piece to the arrival clock.
  if (st && et && std::isfinite(*st) && std::isfinite(*et) && *et >= *st && std::isfinite(*st + offset) &&
      std::isfinite(*et + offset)) {
    span_start = *st + offset;
    span_end = *et + offset;
  } else {
    const auto elapsed = ctx.clock->now() - live->started_at;
    const auto now_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    // The piece is taken to fill the time since the previous one placed this way. If the first
    // arrives at 4200 ms and the next at 9000 ms, they span 0 to 4.2 s and 4.2 to 9 s.
    const auto previous = live->last_committed_ms.exchange(now_ms);
    span_start = static_cast<double>(previous) / 1000.0;
    span_end = static_cast<double>(now_ms) / 1000.0;
  }
  // 2. The transcript clock only grows.
  {
    std::lock_guard lock(live->transcript_clock_mutex);
    // A piece that ends at 8 s after one that ended at 12 s leaves the clock at 12.
    if (!std::isnan(span_end)) live->transcript_clock = std::max(live->transcript_clock, span_end);
  }
  // 3. Words on the recording's time line.
  for (auto& w : committed.words) {
    // Done before the split, because the sentences take their times from these words and are then
    // compared with the speaker turns.
    w.start = shifted(w.start, offset);
    w.end = shifted(w.end, offset);
  }
  // 4. What the speaker separation knows so far.
  std::vector<SpeakerTurn> turns;
  double audio_time = 0.0;
  if (live->diarization) {
    // Samples received so far as seconds at 16 kHz, so 160,000 samples are 10 s. It serves as the
    // end of turns that are still open.
    audio_time = static_cast<double>(live->diarization->total_samples.load()) / 16'000.0;
    turns = copy_speaker_turns(*live->diarization);
  }
  // 5. Segments.
  std::vector<TimedSegment> segments;
  if (!turns.empty()) {
    segments = split_committed_sentences(committed.text, committed.words);
    for (auto& s : segments) {
      // A sentence may have no timed word even when the piece has some. It then gets the span of
      // the whole piece, because picking a speaker needs both times.
      if (!s.start) s.start = span_start;
      if (!s.end) s.end = span_end;
      s.speaker = pick_segment_speaker(*s.start, *s.end, turns, audio_time);
    }
    // Only after the speakers are set: joined earlier, sentences of different people would all
    // have an empty speaker and run together.
    segments = merge_transcript_segments(std::move(segments));
  } else {
    // Without turns the piece stays whole and has no speaker.
    segments.push_back(
        {.start = span_start, .end = span_end, .text = committed.text, .words = committed.words, .speaker = {}});
  }
  // 6. The live view shows the non-blank ones.
  auto* transcript = ctx.transcript ? ctx.transcript() : nullptr;
  for (const auto& s : segments) {
    const std::string trimmed(text::trim_white_space(s.text));
    // Without a transcript only the live view is skipped; the segments still go to the service
    // below.
    if (trimmed.empty() || !transcript) continue;
    transcript->append_committed(trimmed, {TranscriptSegment{trimmed, s.start, s.end, s.speaker}});
  }
  // 7, 8. Every segment goes to the service, blank ones too.
  const std::string language = committed.language_code.value_or(std::string(kDefaultTranscriptLanguage));
  std::vector<CommittedSegment> records_in;
  records_in.reserve(segments.size());
  for (const auto& s : segments) records_in.push_back(to_committed_segment(s));
  auto* store = ctx.store;
  auto records = to_realtime_segments(records_in, language, [store] {
    auto id = store ? store->new_client_recording_id() : Result<std::string>(fail(std::string("no store")));
    return id ? *id : std::string();
  });
  // 9. Counted before the task exists, so the finalization never sees 0 with a record unsent.
  live->transcript_sends_in_flight.fetch_add(1);
  if (!ctx.runtime) {
    // A context made only to place transcripts on the time line has nowhere to send them.
    live->transcript_sends_in_flight.fetch_sub(1);
    live->transcripts_settled.raise();
    return;
  }
  // The send and the pauses between attempts block, so they run off the caller's thread. The
  // captured shared_ptr keeps the session alive until the task ends, even if the slot has let go
  // of it.
  ctx.runtime->spawn_blocking([ctx, live, records = std::move(records)]() mutable {
    send_transcript_segment(ctx, *live, std::move(records));
  });
}

RealtimeResult<void> post_transcript_segment(const api::ApiClient& api, std::string_view realtime_session_id,
                                             const RealtimeSegment& segment) {
  net::Request request;
  request.method = "POST";
  request.url = realtime_url(api, fmt::format("/realtime/sessions/{}/transcript", realtime_session_id));
  api::apply_api_headers(request, api);
  request.body = to_json_text(segment);
  auto sent = api.http.send(request);
  auto body = read_api_response("send_transcript", sent, "send_transcript request failed");
  if (!body) return std::unexpected(body.error());
  // Parsing without exceptions: a body that is not JSON gives a discarded value, and the post
  // still counts as delivered.
  auto value = nlohmann::json::parse(*body, nullptr, false);
  if (!value.is_discarded() && value.is_object()) {
    auto ignored = value.find("ignored");
    // Only a literal true counts, and the type is checked first because get<bool>() throws on
    // another type. The caller treats this answer like any other failure and retries it.
    if (ignored != value.end() && ignored->is_boolean() && ignored->get<bool>()) {
      return std::unexpected(RealtimeApiError{"send_transcript ignored because session is completed", std::nullopt});
    }
  }
  return {};
}

void send_transcript_segment(const LiveFeedContext& ctx, LiveSession& live, std::vector<RealtimeSegment> records) {
  auto log = logger(kCommandsTarget);
  for (const auto& record : records) {
    const auto chars = count_scalar_values(record.text);
    // Set anew for each record, so one record's failures don't lengthen the pauses of the next.
    // The waits run 500 ms, 1 s, 2 s and so on.
    auto pause = kFirstRetryPause;
    for (int attempt = 1; attempt <= kTranscriptSendAttempts; ++attempt) {
      // Each attempt sends the same record, so its client_segment_id stays the same across
      // retries. Without an API client every attempt fails and the record ends in the give-up
      // branch.
      auto sent = live.api ? post_transcript_segment(*live.api, live.realtime_session_id, record)
                           : RealtimeResult<void>(std::unexpected(RealtimeApiError{
                                 "send_transcript request failed: no service connection", std::nullopt}));
      if (sent) {
        log->info("[scribe] /transcript ok: {} chars ({:.2f}s-{:.2f}s, {} words, speaker={})", chars,
                  record.start_time.value_or(0.0), record.end_time.value_or(0.0),
                  record.words ? record.words->size() : 0, record.speaker.has_value());
        break;
      }
      if (attempt == kTranscriptSendAttempts) {
        log->warn("[scribe] /transcript failed after {} attempts ({} chars): {}", kTranscriptSendAttempts, chars,
                  sent.error().message);
        // The loop goes on with the next record after this, so one lost segment doesn't hold back
        // the rest.
        live.needs_full_retranscription.store(true);
        break;
      }
      log->debug("[scribe] /transcript attempt {}/{} failed ({} chars): {}", attempt, kTranscriptSendAttempts, chars,
                 sent.error().message);
      ctx.clock->sleep_for(pause, ctx.shutdown);
      pause *= 2;
    }
  }
  // One count stands for the whole batch, so it drops only after the last record. It drops before
  // the raise, because a woken waiter tests the counter again at once.
  live.transcript_sends_in_flight.fetch_sub(1);
  live.transcripts_settled.raise();
}

void emit_meeting_transcript_state(const LiveFeedContext& ctx, std::string_view session_id,
                                   const std::string& committed, const std::string& partial) {
  if (!ctx.emit_to_all) return;
  auto* transcript = ctx.transcript ? ctx.transcript() : nullptr;
  const auto segments = transcript ? transcript->segments() : std::vector<TranscriptSegment>{};
  ctx.emit_to_all(kTranscriptStateEvent, transcript_state_payload(session_id, committed, partial, segments));
}

// The parameters are taken by value because the coroutine outlives the call that starts it, and
// references could dangle after the first suspension.
boost::asio::awaitable<void> run_transcript_state_emitter(LiveFeedContext ctx, std::string session_id,
                                                          std::shared_ptr<std::atomic<bool>> stop) {
  std::string last_committed;
  std::string last_partial;
  for (;;) {
    if (stop->load()) co_return;
    co_await sleep_on(ctx, kTranscriptEmitInterval);
    // Tested again after the sleep, so a stop set during the 500 ms prevents one more event.
    if (stop->load() || ctx.shutdown.stop_requested()) co_return;
    auto* transcript = ctx.transcript ? ctx.transcript() : nullptr;
    if (!transcript) continue;
    auto committed = transcript->committed();
    auto partial = transcript->partial();
    // Both remembered texts start empty, so nothing is emitted until there is some text.
    if (committed == last_committed && partial == last_partial) continue;
    emit_meeting_transcript_state(ctx, session_id, committed, partial);
    // Moved only after the emit, which still reads both strings.
    last_committed = std::move(committed);
    last_partial = std::move(partial);
  }
}

}  // namespace fenlo::meeting::live
