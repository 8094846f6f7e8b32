// The capture pipeline's hand-over of the mix to the live side of a recording: the replay ring,
// the speaker separation, the speech-to-text connection and the numbered batches. Before the
// start has set a live session up, audio waits in `pending`; once it is known that none will
// come, it is dropped.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "meeting/live/audio_batches.hpp"

namespace fenlo::meeting::live {

inline constexpr std::size_t kScribePieceSamples = 16'384;

// Appends `samples` to `pending`. Without a live session for `session_id` (or without `ctx`):
// empties `pending` when `drop_when_no_session` is set and answers false. With one: streams the
// new samples (the whole backlog the first time, while `primed` is false), sets `primed` and
// cuts the full batches off `pending`.
bool feed_live_audio(const LiveFeedContext* ctx, std::string_view session_id, std::vector<float>& pending,
                     std::span<const float> samples, bool& primed, bool drop_when_no_session);

// The pipeline's last, short batch at its stop, padded with silence up to whole chunks; without
// a live session `pending` is dropped.
void queue_last_audio_batch(const LiveFeedContext* ctx, std::string_view session_id, std::vector<float>& pending);

// Under the `scribe` mutex: appends to the ring (capped at 180 s, counting `dropped`), feeds the
// speaker separation and sends the samples to the connection in pieces. The first failed piece
// marks the recording for re-transcription and, when the connection counted as up, wakes the
// reconnect task.
void stream_live_samples(LiveSession& live, std::span<const float> samples);

}  // namespace fenlo::meeting::live
