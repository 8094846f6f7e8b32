/*
 * Answers the pages' transcript queries from the one live stream this module refers to: the
 * current transcript, the partial text, or the committed segments, which go out as an empty array
 * rather than null when there are none.
 */
#include "meeting/recording/live_module.hpp"

namespace fenlo::meeting::recording {

void LiveModule::register_commands(commands::Dispatcher& d) {
  d.bind("get_current_transcript", [this](const commands::Call&) -> Result<commands::json> {
    return cloud_websocket::get_current_transcript(stream_);
  });
  d.bind("get_current_partial_transcript", [this](const commands::Call&) -> Result<commands::json> {
    return stream_.transcript().partial();
  });
  d.bind("get_current_committed_segments", [this](const commands::Call&) -> Result<commands::json> {
    auto out = commands::json::array();
    for (const auto& segment : stream_.transcript().segments()) out.push_back(live::to_json(segment));
    return out;
  });
}

}  // namespace fenlo::meeting::recording
