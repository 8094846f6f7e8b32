/*
 * Moves captured float audio into a live session along two paths. feed_live_audio first streams it
 * as 16-bit samples to the replay ring and the speech-to-text connection, with the float samples
 * going to diarization, and then cuts numbered batches off `pending`. At the stop,
 * queue_last_audio_batch turns what is left in `pending` into a final batch without streaming it
 * again.
 */
#include "meeting/live/feed.hpp"

#include "base/log.hpp"
#include "base/pcm16.hpp"
#include "meeting/live/diarization.hpp"
#include "stt/codec.hpp"

namespace fenlo::meeting::live {

void stream_live_samples(LiveSession& live, std::span<const float> samples) {
  std::vector<std::int16_t> pcm(samples.size());
  fenlo::to_pcm16(samples.data(), pcm.data(), pcm.size());
  std::lock_guard scribe_lock(live.scribe_mutex);
  {
    std::lock_guard replay_lock(live.replay_mutex);
    auto& ring = live.replay;
    ring.samples.insert(ring.samples.end(), pcm.begin(), pcm.end());
    if (ring.samples.size() > kReplaySamples) {
      // The oldest samples go first: a ring 10 samples over the cap loses its first 10, and
      // `dropped` grows by 10.
      const auto excess = ring.samples.size() - kReplaySamples;
      ring.samples.erase(ring.samples.begin(), ring.samples.begin() + static_cast<std::ptrdiff_t>(excess));
      ring.dropped += excess;
    }
  }
  if (live.diarization) feed_diarization_audio(*live.diarization, samples);
  if (!live.scribe) return;
  const std::span<const std::int16_t> all(pcm);
  // 40,000 samples go out as pieces of 16,384, 16,384 and 7,232.
  for (std::size_t at = 0; at < all.size(); at += kScribePieceSamples) {
    const auto piece = all.subspan(at, std::min(kScribePieceSamples, all.size() - at));
    auto sent = stt::send_scribe_audio_chunk(*live.scribe, stt::pcm16_bytes(piece));
    if (sent) continue;
    live.needs_full_retranscription.store(true);
    // The exchange lets just the first failure while connected warn and raise the signal; later
    // ones find the flag already false.
    if (live.connected.exchange(false)) {
      logger(kCommandsTarget)
          ->warn("[scribe] audio send failed — signalling reconnect and full re-transcription: {}", sent.error());
      live.reconnect_signal->raise();
    }
    return;
  }
}

bool feed_live_audio(const LiveFeedContext* ctx, std::string_view session_id, std::vector<float>& pending,
                     std::span<const float> samples, bool& primed, bool drop_when_no_session) {
  pending.insert(pending.end(), samples.begin(), samples.end());
  auto live = ctx && ctx->slot ? ctx->slot->find_live_session(session_id) : nullptr;
  if (!live) {
    if (drop_when_no_session) pending.clear();
    return false;
  }
  // The first feed with a session streams the backlog gathered while the start set it up.
  const std::span<const float> to_stream = primed ? samples : std::span<const float>(pending);
  // Must come before the cut, since `to_stream` may be a view into `pending`. Once primed, only
  // the new samples go out, because the remainder in `pending` was streamed by earlier feeds.
  if (!to_stream.empty()) stream_live_samples(*live, to_stream);
  primed = true;
  cut_audio_batches(*ctx, live, pending);
  return true;
}

void queue_last_audio_batch(const LiveFeedContext* ctx, std::string_view session_id, std::vector<float>& pending) {
  if (pending.empty()) return;
  auto live = ctx && ctx->slot ? ctx->slot->find_live_session(session_id) : nullptr;
  if (!live) {
    pending.clear();
    return;
  }
  // Rounds up to whole chunks: one sample more than two chunks becomes three, the gap filled with
  // zeros.
  const std::size_t padded = (pending.size() + store::kChunkSamples - 1) / store::kChunkSamples * store::kChunkSamples;
  pending.resize(padded, 0.0f);
  const auto count = static_cast<std::uint32_t>(padded / store::kChunkSamples);
  // Reserves `count` consecutive numbers in one atomic step; `index` is the first of them.
  const auto index = live->next_chunk_index.fetch_add(count);
  queue_audio_batch(*ctx, live, pending, index, count);
  pending.clear();
}

}  // namespace fenlo::meeting::live
