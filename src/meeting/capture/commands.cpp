#include "meeting/capture/commands.hpp"

namespace fenlo::meeting {

void register_capture_commands(commands::Dispatcher& d, CaptureCommandState& state) {
  d.bind("set_meeting_mic", [mic = state.mic_name](const commands::Call& call) -> Result<commands::json> {
    const auto* value = call.get("deviceName");
    if (value == nullptr || value->is_null()) {
      mic->set(std::nullopt);
    } else {
      mic->set(value->get<std::string>());
    }
    return nullptr;
  });
  d.bind("get_meeting_audio_level", [level = state.audio_level](const commands::Call&) -> Result<commands::json> {
    return commands::json(level->load());
  });
}

}  // namespace fenlo::meeting
