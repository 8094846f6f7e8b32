// The audio device layer as the core sees it: one host with input devices, a default input and a
// default output whose mix can be captured (loopback). Backends: PulseAudio on Linux
// (platform/linux), WASAPI on Windows, and a scriptable fake for tests (platform/fake).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace fenlo::platform {

enum class SampleFormat { I16, I32, F32, Other };

std::string_view to_string(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat sample_format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

// "StreamConfig { channels: 2, sample_rate: 48000, sample_format: F32 }"
std::string describe(const StreamConfig& config);

// One device period of interleaved samples in the stream's format.
using SampleSlice = std::variant<std::span<const std::int16_t>, std::span<const std::int32_t>,
                                 std::span<const float>>;
// Both run on the layer's own callback thread; they must not block.
using DataCallback = std::function<void(SampleSlice)>;
using ErrorCallback = std::function<void(const std::string&)>;

// An open stream. Destroying it closes it: no callback runs once the destructor has returned.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<void> play() = 0;
  virtual Result<void> pause() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Result<std::string> name() = 0;
  virtual Result<StreamConfig> default_input_config() = 0;
  virtual Result<StreamConfig> default_output_config() = 0;
  // On an input device this records it; on an output device it captures what the device plays.
  // The stream starts paused.
  virtual Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                             DataCallback on_data,
                                                             ErrorCallback on_error) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // Devices that offer at least one input configuration, in the host's order.
  virtual Result<std::vector<std::shared_ptr<Device>>> input_devices() = 0;
  virtual std::shared_ptr<Device> default_input_device() = 0;
  virtual std::shared_ptr<Device> default_output_device() = 0;
};

}  // namespace fenlo::platform
