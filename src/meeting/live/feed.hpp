// The capture pipeline's hand-over of the mix to the live side of a recording. No live session
// exists yet in this build, so every feed takes the "no live session" branch: audio waits in
// `pending` while the start may still set a session up, and is dropped once it is known that
// none will come.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace fenlo::meeting::live {

// Appends `samples` to `pending`. Without a live session for `session_id`: empties `pending`
// when `drop_when_no_session` is set and answers false. `primed` becomes true once a session
// received the backlog.
bool feed_live_audio(std::string_view session_id, std::vector<float>& pending, std::span<const float> samples,
                     bool& primed, bool drop_when_no_session);

// The pipeline's last, short batch at its stop: without a live session `pending` is dropped.
void queue_last_audio_batch(std::string_view session_id, std::vector<float>& pending);

}  // namespace fenlo::meeting::live
