// The audio host on Windows: WASAPI in shared mode. Input devices are the active capture
// endpoints; the output device is the default render endpoint, captured by loopback. Streams are
// event-driven and run on a thread of their own ("fenlo-wasapi-capture") that owns every COM
// object of the stream; they take the endpoint's mix format (float on every current system), and
// a loopback stream fills the time in which nothing plays with silence (see wasapi_capture.hpp).
#pragma once

#ifdef _WIN32

#include <memory>

#include "base/clock.hpp"
#include "platform/audio_host.hpp"

namespace fenlo::platform::windows {

class WasapiAudioHost final : public platform::Host {
 public:
  // `clock` paces the silence of loopback streams; it must outlive every stream.
  explicit WasapiAudioHost(Clock& clock) : clock_(clock) {}

  Result<std::vector<std::shared_ptr<platform::Device>>> input_devices() override;
  std::shared_ptr<platform::Device> default_input_device() override;
  std::shared_ptr<platform::Device> default_output_device() override;

 private:
  Clock& clock_;
};

}  // namespace fenlo::platform::windows

#endif  // _WIN32
