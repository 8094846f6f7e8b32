// The live audio of a running recording on its way to the service: the cut into numbered batches
// of five chunks, the first send of each batch with its retries, the memory cap on the audio the
// pending batches hold, and the background sender that resends what the service has not
// acknowledged. Everything that blocks (requests, pauses) runs on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "meeting/live/session.hpp"
#include "meeting/store/storage.hpp"
#include "stt/codec.hpp"
#include "stt/live_transcript.hpp"

namespace fenlo::meeting::live {

inline constexpr std::size_t kBatchChunks = 5;
inline constexpr std::size_t kBatchSamples = kBatchChunks * store::kChunkSamples;  // 81,920
// Pending batch audio held in memory, in base64 bytes, while mixed.wav can serve the rest.
inline constexpr std::size_t kPendingAudioCap = 64ull * 1024 * 1024;
inline constexpr int kAudioSendAttempts = 4;

// What the live side uses of the app: where its tasks run, the store for the rejection marker
// and the checkpoint reads, the slot the pipeline looks the session up in.
struct LiveFeedContext {
  Runtime* runtime = nullptr;
  Clock* clock = nullptr;
  store::RecordingStore* store = nullptr;
  LiveSessionSlot* slot = nullptr;
  // Whether the recording's local checkpoint failed (mixed.wav cannot serve released audio).
  // Empty: never.
  std::function<bool(const LiveSession&)> checkpoint_failed;
  // The live transcript the pages read; empty or null: the transcript is sent but not kept.
  std::function<stt::LiveTranscript*()> transcript;
  // Sends an event to every window; a failure is ignored.
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit_to_all;
  // Marks the speech-to-text stream as owned by the meeting, accepting audio, so dictation
  // cannot take it. Empty: nothing to mark.
  std::function<void()> set_meeting_owned;
  // Where live transcription connects; empty: the service (or the test variable's host).
  std::function<stt::ScribeEndpoint()> scribe_endpoint;
  // Requested when the app shuts down: every sleep of the live tasks ends at once, and the tasks
  // end after it.
  std::stop_token shutdown;
};

// Clamped to [-1, 1], scaled by 32,767, truncated, 16-bit little-endian.
std::string encode_pcm16(std::span<const float> samples);

// Records a new batch in flight and starts its first send on the blocking pool.
void queue_audio_batch(const LiveFeedContext& ctx, const std::shared_ptr<LiveSession>& live,
                       std::span<const float> samples, std::uint32_t chunk_index, std::uint32_t chunk_count);

// Cuts every full batch off the front of `pending`, each with the next five chunk indices.
void cut_audio_batches(const LiveFeedContext& ctx, const std::shared_ptr<LiveSession>& live,
                       std::vector<float>& pending);

// The first send of a batch (4 attempts, pauses 0.5, 1 and 2 s); blocks. Settles the batch,
// gives back `audio_sends_in_flight` and raises `batches_settled` in every case. True when
// acknowledged.
bool send_audio_batch(const LiveFeedContext& ctx, LiveSession& live, std::shared_ptr<const std::string> audio,
                      std::uint32_t chunk_index, std::uint32_t chunk_count);

// Resends pending batches until the recording stops or live audio ends: 5 s while nothing is
// pending, 1 s after a round with progress, doubling up to 60 s while rounds fail or the account
// awaits a new sign-in.
boost::asio::awaitable<void> run_audio_batch_sender(LiveFeedContext ctx, std::shared_ptr<LiveSession> live);

// The sender's next pause after a round.
enum class SenderRound { nothing_pending, acknowledged, no_progress, awaiting_sign_in };
Clock::Duration next_sender_wait(Clock::Duration wait, SenderRound round);

// Sleeps `d` of the context's clock without holding an async thread; returns early at shutdown.
boost::asio::awaitable<void> sleep_on(const LiveFeedContext& ctx, Clock::Duration d);

}  // namespace fenlo::meeting::live
