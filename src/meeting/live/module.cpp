/*
 * Answers three read commands from the transcript of the speech-to-text stream: the current
 * transcript, the partial text and the committed segments. The handlers capture `this`, so the
 * module must outlive their use by the dispatcher.
 */
#include "meeting/live/module.hpp"

namespace fenlo::meeting::live {

void LiveModule::register_commands(bridge::Dispatcher& d) {
  d.bind("get_current_transcript", [this](const bridge::Call&) -> Result<bridge::json> {
    return stt::get_current_transcript(stream_);
  });
  d.bind("get_current_partial_transcript", [this](const bridge::Call&) -> Result<bridge::json> {
    return stream_.transcript().partial();
  });
  d.bind("get_current_committed_segments", [this](const bridge::Call&) -> Result<bridge::json> {
    auto out = bridge::json::array();
    for (const auto& segment : stream_.transcript().segments()) out.push_back(live::to_json(segment));
    return out;
  });
}

}  // namespace fenlo::meeting::live
