// The capture loop of one WASAPI stream, apart from the devices and threads around it so that
// its rules can be driven with fake clients: start and stop of the client, every waiting packet
// handed on as interleaved samples of the stream's format (a packet flagged silent as zeros), and,
// for loopback, silence made up by the clock while nothing plays (the system's loopback then
// delivers no packets at all, and the recording must go on).
#pragma once

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// clang-format off
#include <audioclient.h>
// clang-format on

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "platform/audio_host.hpp"

namespace fenlo::platform::windows {

// How long a loopback stream may go without packets before the gap is filled with silence. Well
// above the system's period (10 ms), so a stream that plays never gets padding between packets.
inline constexpr std::chrono::milliseconds kSilenceAfter{50};

// "WASAPI error 0x88890004 (the audio device was removed or disabled)"
std::string describe_hresult(HRESULT code);

class WasapiCapture {
 public:
  // `client` and `capture` are initialized and stay owned by the caller, which must keep them
  // alive while this object lives. `format.sample_format` is I16, I32 or F32.
  WasapiCapture(IAudioClient* client, IAudioCaptureClient* capture, platform::StreamConfig format, bool loopback,
                Clock& clock, platform::DataCallback on_data);

  Result<void> start();
  Result<void> stop();
  bool running() const { return running_; }

  // Takes every packet waiting now; called whenever the stream's event fired or its wait timed
  // out. An error (the device is gone, the client failed) is returned once per failure; the
  // caller reports it and stops pumping.
  Result<void> drain();

 private:
  void deliver(const BYTE* data, UINT32 frames, bool silent);
  void pad_silence(Clock::Instant now);

  IAudioClient* client_;
  IAudioCaptureClient* capture_;
  platform::StreamConfig format_;
  bool loopback_;
  Clock& clock_;
  platform::DataCallback on_data_;
  bool running_ = false;
  // The instant up to which the recording holds audio, real or made up (loopback only).
  Clock::Instant covered_until_{};
  std::vector<std::uint8_t> zeros_;
};

}  // namespace fenlo::platform::windows

#endif  // _WIN32
