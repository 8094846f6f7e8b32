// Capture of what the default playback device plays, as 16 kHz mono chunks. A supervisor thread
// owns the stream, follows changes of the default playback device and ends on any failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_host.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/mpsc_channel.hpp"
#include "audio/resample.hpp"

namespace fenlo::meeting::capture {

struct SystemAudioChunk {
  std::vector<float> samples;  // 16 kHz mono, never empty
  Clock::WallTime captured_at{};
  std::uint32_t sample_rate = 16'000;
};

struct LoopbackError {
  std::string message;
  // "device unavailable: no playback device"
  std::string display() const { return "device unavailable: " + message; }
};

// What a capture needs from the app; shared, because a supervisor that does not stop in time is
// left running on its own and must keep these alive.
struct LoopbackEnv {
  std::shared_ptr<platform::Host> host;
  std::shared_ptr<Clock> clock;
};

// One per capture attempt.
struct LoopbackControl {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  // "fenlo-loopback": owns copies of everything it touches, so one left running after a
  // bounded join uses nothing of this control.
  NamedThread thread;
  LoopbackEnv env;

  LoopbackControl() = default;
  LoopbackControl(LoopbackControl&&) = default;
  LoopbackControl& operator=(LoopbackControl&&) = delete;
  ~LoopbackControl();
};

LoopbackControl new_loopback_control(LoopbackEnv env);

// Starts the supervisor and waits (at most 10 s) for it to report the stream open.
std::expected<Receiver<SystemAudioChunk>, LoopbackError> start_loopback_capture(
    LoopbackControl& control);
// Always returns: waits at most 1 s for the supervisor, then leaves it to end on its own.
void stop_loopback_capture(LoopbackControl& control);

std::optional<std::string> get_default_playback_device_name(platform::Host& host);

// The stream's state inside its data callback: touched only by that callback.
struct LoopbackStreamState {
  audio::StreamingResampler resampler;
  std::uint16_t channels = 1;
  Sender<SystemAudioChunk> chunks;
  std::shared_ptr<Clock> clock;
  std::vector<float> out;  // reused between callbacks
};
void on_loopback_data(LoopbackStreamState& state, std::span<const float> samples);

}  // namespace fenlo::meeting::capture
