/*
 * Binds two web commands to shared state: one stores or clears the chosen microphone name, the
 * other reads the current level; the handlers copy the shared pointers, so they do not depend on
 * `state` itself.
 */
#include "meeting/capture/commands.hpp"

namespace fenlo::meeting::capture {

void register_capture_commands(bridge::Dispatcher& d, CaptureCommandState& state) {
  d.bind("set_meeting_mic", [mic = state.mic_name](const bridge::Call& call) -> Result<bridge::json> {
    const auto* value = call.get("deviceName");
    if (value == nullptr || value->is_null()) {
      mic->set(std::nullopt);
    } else {
      mic->set(value->get<std::string>());
    }
    return nullptr;
  });
  d.bind("get_meeting_audio_level", [level = state.audio_level](const bridge::Call&) -> Result<bridge::json> {
    return bridge::json(level->load());
  });
}

}  // namespace fenlo::meeting::capture
