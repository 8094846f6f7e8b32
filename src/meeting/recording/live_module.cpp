#include "meeting/recording/live_module.hpp"

namespace fenlo::meeting::recording {

void LiveModule::register_commands(commands::Dispatcher& d) {
  d.bind("get_current_transcript", [this](const commands::Call&) -> Result<commands::json> {
    auto* stream = stream_ ? stream_() : nullptr;
    return stream ? cloud_websocket::get_current_transcript(*stream) : std::string();
  });
  d.bind("get_current_partial_transcript", [this](const commands::Call&) -> Result<commands::json> {
    auto* stream = stream_ ? stream_() : nullptr;
    return stream ? stream->transcript().partial() : std::string();
  });
  d.bind("get_current_committed_segments", [this](const commands::Call&) -> Result<commands::json> {
    auto out = commands::json::array();
    auto* stream = stream_ ? stream_() : nullptr;
    if (!stream) return out;
    for (const auto& segment : stream->transcript().segments()) out.push_back(live::to_json(segment));
    return out;
  });
}

}  // namespace fenlo::meeting::recording
