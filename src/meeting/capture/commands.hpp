// The capture room's commands of the web interface: the microphone chosen for meetings and the
// level meter of the running capture.
#pragma once

#include <atomic>
#include <memory>

#include "bridge/dispatcher.hpp"
#include "meeting/capture/microphone.hpp"

namespace fenlo::meeting::capture {

// State the commands read and write; the capture module owns it for the app's lifetime and hands
// the same objects to every pipeline it starts (`CaptureEnv::mic_name`, `CaptureEnv::audio_level`).
struct CaptureCommandState {
  std::shared_ptr<MeetingMicName> mic_name = std::make_shared<MeetingMicName>();
  std::shared_ptr<std::atomic<float>> audio_level = std::make_shared<std::atomic<float>>(0.0f);
};

// set_meeting_mic, get_meeting_audio_level.
void register_capture_commands(bridge::Dispatcher& dispatcher, CaptureCommandState& state);

}  // namespace fenlo::meeting::capture
