/*
 * Binds the list_audio_devices command, which reads the host's input devices anew on each call;
 * the handler holds `this`, so the module must outlive it.
 */
#include "audio/module.hpp"

#include "settings/settings.hpp"
#include "bridge/replies.hpp"

namespace fenlo::audio {

using bridge::Call;
using bridge::json_array;
using bridge::json;

void Module::register_commands(bridge::Dispatcher& d) {
  d.bind("list_audio_devices", [this](const Call&) -> Result<json> {
    return json_array(list_input_devices(*host_), [](const std::string& name) { return settings::AudioDevice{name}; });
  });
}

}  // namespace fenlo::audio
