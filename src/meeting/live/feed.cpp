#include "meeting/live/feed.hpp"

namespace fenlo::meeting::live {

bool feed_live_audio(std::string_view, std::vector<float>& pending, std::span<const float> samples, bool&,
                     bool drop_when_no_session) {
  pending.insert(pending.end(), samples.begin(), samples.end());
  if (drop_when_no_session) pending.clear();
  return false;
}

void queue_last_audio_batch(std::string_view, std::vector<float>& pending) { pending.clear(); }

}  // namespace fenlo::meeting::live
