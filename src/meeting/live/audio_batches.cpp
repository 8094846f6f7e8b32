/*
 * Turns recorded samples into base64 batches, keeps each one in the session's pending map and
 * sends it from the blocking pool. A batch enters the map in flight before its first send starts;
 * an acknowledgement removes it, and any other end leaves it there for the background sender. That
 * sender is a coroutine that alternates between sleeping and draining the map, its pause chosen by
 * the last round's result. The first sends and the sender share the session's stop flags, so one
 * finding that the live session has ended stops the other too.
 */
#include "meeting/live/audio_batches.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/post.hpp>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "meeting/live/drain.hpp"
#include "meeting/live/realtime_client.hpp"
#include "meeting/live/signals.hpp"

namespace fenlo::meeting::live {

using namespace std::chrono_literals;

namespace {

constexpr Clock::Duration kSenderIdle = 5s;
constexpr Clock::Duration kSenderProgress = 1s;
constexpr Clock::Duration kSenderMax = 60s;
constexpr Clock::Duration kFirstRetryPause = 500ms;

// Under the batch map's mutex: releases the audio of the oldest batches that are not in flight
// until what stays in memory fits the cap. Released batches are read back from mixed.wav.
void apply_memory_cap(std::map<std::uint32_t, PendingAudioBatch>& batches) {
  std::size_t total = 0;
  for (const auto& [index, batch] : batches) {
    if (batch.audio && *batch.audio) total += (*batch.audio)->size();
  }
  // The map is ordered by chunk index, so the walk goes from oldest to newest. Batches in flight
  // count towards the total but are passed over, so the total can stay above the cap.
  for (auto& [index, batch] : batches) {
    if (total <= kPendingAudioCap) break;
    if (batch.in_flight || !batch.audio || !*batch.audio) continue;
    total -= (*batch.audio)->size();
    batch.audio.reset();
  }
}

}  // namespace

std::string encode_pcm16(std::span<const float> samples) {
  std::string out(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    float s = samples[i];
    // NaN passes through clamp unchanged, and converting it to an integer is undefined, so it
    // becomes silence first.
    if (std::isnan(s)) s = 0.0f;
    const double scaled = std::clamp(static_cast<double>(std::clamp(s, -1.0f, 1.0f)) * 32767.0, -32768.0, 32767.0);
    // For example, 0.5 gives 16383.5, cut to 16383 and stored as bytes FF 3F; -1.0 gives -32767,
    // stored as 01 80.
    const auto value = static_cast<std::int16_t>(scaled);  // truncates toward zero
    const auto bits = static_cast<std::uint16_t>(value);
    out[2 * i] = static_cast<char>(bits & 0xff);
    out[2 * i + 1] = static_cast<char>(bits >> 8);
  }
  return out;
}

void queue_audio_batch(const LiveFeedContext& ctx, const std::shared_ptr<LiveSession>& live,
                       std::span<const float> samples, std::uint32_t chunk_index, std::uint32_t chunk_count) {
  // Made once: the map and every send share the same text.
  auto audio = std::make_shared<const std::string>(encode_base64(encode_pcm16(samples)));
  {
    std::lock_guard lock(live->pending_batches_mutex);
    live->pending_batches[chunk_index] =
        PendingAudioBatch{.audio = audio, .chunk_count = chunk_count, .in_flight = true};
    // When mixed.wav cannot serve the audio, memory holds the only copy to resend from, so nothing
    // is released whatever the total.
    const bool file_unusable = ctx.checkpoint_failed && ctx.checkpoint_failed(*live);
    if (!file_unusable) apply_memory_cap(live->pending_batches);
  }
  // Counted before the task is spawned, because send_audio_batch takes the count back and may
  // finish before this function returns.
  live->audio_sends_in_flight.fetch_add(1);
  ctx.runtime->spawn_blocking([ctx, live, audio, chunk_index, chunk_count] {
    send_audio_batch(ctx, *live, audio, chunk_index, chunk_count);
  });
}

void cut_audio_batches(const LiveFeedContext& ctx, const std::shared_ptr<LiveSession>& live,
                       std::vector<float>& pending) {
  // Batches are cut by offset and the front is erased once at the end, which avoids shifting the
  // vector for each batch. With 200,000 samples and a next index of 10, batches 10 and 15 are
  // queued and 36,160 samples stay. The spans may point into `pending` because queue_audio_batch
  // encodes them before it returns.
  std::size_t taken = 0;
  while (pending.size() - taken >= kBatchSamples) {
    const auto index = live->next_chunk_index.fetch_add(kBatchChunks);
    queue_audio_batch(ctx, live, std::span(pending).subspan(taken, kBatchSamples), index, kBatchChunks);
    taken += kBatchSamples;
  }
  if (taken > 0) pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
}

bool send_audio_batch(const LiveFeedContext& ctx, LiveSession& live, std::shared_ptr<const std::string> audio,
                      std::uint32_t chunk_index, std::uint32_t chunk_count) {
  auto log = logger(kCommandsTarget);
  bool acknowledged = false;
  auto pause = kFirstRetryPause;
  for (int attempt = 1; attempt <= kAudioSendAttempts; ++attempt) {
    // Checked before each attempt, so a stop or a lost sign-in that arrives during a pause ends
    // the retries without another request.
    if (live.live_audio_stopped.load() || is_awaiting_sign_in(live)) break;
    RealtimeResult<bool> sent =
        live.api ? send_audio(*live.api, live.realtime_session_id, *audio, chunk_index, chunk_count)
                 : RealtimeResult<bool>(
                       std::unexpected(RealtimeApiError{"send_audio request failed: no service connection", {}}));
    if (sent) {
      // A successful call that carries true means the session takes no more live audio; the batch
      // stays unacknowledged.
      if (*sent) {
        live.live_audio_stopped.store(true);
        break;
      }
      if (attempt > 1) log->info("[realtime] send_audio chunk {} ok on attempt {}", chunk_index, attempt);
      acknowledged = true;
      break;
    }
    if (sent.error().status == 404) {
      log->warn("[realtime] live session is gone; audio will be uploaded after stop");
      live.live_audio_stopped.store(true);
      mark_live_recording_rejected(live, *ctx.store);
      break;
    }
    if (sent.error().status == 401) remember_rejected_token(live, *ctx.store);
    if (attempt == kAudioSendAttempts) {
      log->warn("[realtime] send_audio chunk {} kept for retry after {} attempts: {}", chunk_index,
                kAudioSendAttempts, sent.error().message);
      break;
    }
    log->debug("[realtime] send_audio chunk {} attempt {}/{} failed: {}", chunk_index, attempt, kAudioSendAttempts,
               sent.error().message);
    // The pause ends early at shutdown, but the loop still goes on to its next attempt.
    ctx.clock->sleep_for(pause, ctx.shutdown);
    pause *= 2;
  }
  // The map is settled and the count lowered before the signal is raised, so whoever it wakes
  // finds both up to date.
  settle_audio_batch(live, chunk_index, acknowledged);
  live.audio_sends_in_flight.fetch_sub(1);
  live.batches_settled.raise();
  return acknowledged;
}

Clock::Duration next_sender_wait(Clock::Duration wait, SenderRound round) {
  switch (round) {
    case SenderRound::nothing_pending:
      return kSenderIdle;
    case SenderRound::acknowledged:
      return kSenderProgress;
    case SenderRound::no_progress:
    case SenderRound::awaiting_sign_in:
      // From the idle 5 s this gives 10, 20, 40 and then 60 s; after a round with progress it
      // restarts from 1 s, giving 2, 4 and so on.
      return std::min<Clock::Duration>(2 * wait, kSenderMax);
  }
  return kSenderIdle;
}

boost::asio::awaitable<void> sleep_on(const LiveFeedContext& ctx, Clock::Duration d) {
  // Shared by the coroutine and the posted sleeper, so the signal lasts until both have let go of
  // it.
  auto wake = std::make_shared<WakeSignal>();
  // The sleeper owns what it touches: the clock and the runtime outlive every live task.
  boost::asio::post(ctx.runtime->blocking_executor(), [clock = ctx.clock, d, token = ctx.shutdown, wake] {
    clock->sleep_for(d, token);
    wake->raise();
  });
  co_await wake->wait();
}

boost::asio::awaitable<void> run_audio_batch_sender(LiveFeedContext ctx, std::shared_ptr<LiveSession> live) {
  Clock::Duration wait = kSenderIdle;
  for (;;) {
    if (live->stopped->load()) co_return;
    // The sleep comes first, so the first round runs 5 s after the start. The flags are read again
    // afterwards because a pause can last a minute.
    co_await sleep_on(ctx, wait);
    if (live->stopped->load() || ctx.shutdown.stop_requested()) co_return;
    if (live->live_audio_stopped.load()) co_return;
    if (is_awaiting_sign_in(*live)) {
      wait = next_sender_wait(wait, SenderRound::awaiting_sign_in);
      continue;
    }
    const DrainRound round = co_await drain_audio_batches(ctx.runtime->blocking_executor(), live, *ctx.store);
    switch (round) {
      case DrainRound::live_audio_stopped:
        co_return;
      case DrainRound::nothing_pending:
        wait = next_sender_wait(wait, SenderRound::nothing_pending);
        break;
      case DrainRound::acknowledged:
        wait = next_sender_wait(wait, SenderRound::acknowledged);
        break;
      case DrainRound::no_progress:
        wait = next_sender_wait(wait, SenderRound::no_progress);
        break;
    }
  }
}

}  // namespace fenlo::meeting::live
