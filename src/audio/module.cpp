#include "audio/module.hpp"

#include "settings/settings.hpp"

namespace fenlo::audio {

using commands::Call;
using commands::json;

void Module::register_commands(commands::Dispatcher& d) {
  d.bind("list_audio_devices", [this](const Call&) -> Result<json> {
    json out = json::array();
    for (auto& name : list_input_devices(*host_)) out.push_back(settings::to_json(settings::AudioDevice{name}));
    return out;
  });
}

}  // namespace fenlo::audio
