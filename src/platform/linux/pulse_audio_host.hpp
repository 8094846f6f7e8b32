// The audio host on a PulseAudio (or compatible) sound server: sources that are not monitors are
// the input devices; the default sink is the output device, captured through its monitor source.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/audio_host.hpp"

namespace fenlo::platform::linux {

class Connection;

class PulseAudioHost : public platform::Host {
 public:
  // `server` as PulseAudio spells it ("unix:/path/native"); none means the user's default server.
  explicit PulseAudioHost(std::optional<std::string> server = std::nullopt);
  ~PulseAudioHost() override;

  Result<std::vector<std::shared_ptr<platform::Device>>> input_devices() override;
  std::shared_ptr<platform::Device> default_input_device() override;
  std::shared_ptr<platform::Device> default_output_device() override;

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace fenlo::platform::linux
