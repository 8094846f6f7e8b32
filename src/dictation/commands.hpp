// The dictation's commands of the web interface: status, live partial text, the alert's
// dismissal, cancel and toggle, and the microphone level.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "audio/recorder.hpp"
#include "stt/live_transcript.hpp"
#include "bridge/dispatcher.hpp"
#include "dictation/controller.hpp"
#include "dictation/overlay.hpp"
#include "dictation/state.hpp"
#include "platform/platform.hpp"
#include "dictation/voice_activity.hpp"

namespace fenlo::dictation {

struct DictationCommands {
  DictationController& controller;
  DictationRecords& records;
  DictationOverlay& overlay;
  audio::AudioRecorder& recorder;
  VoiceActivityDetector& voice_activity;
  platform::Platform& platform;
  // The live transcript's stream; none answers every partial read with null.
  std::shared_ptr<stt::DictationStream> stream;
  // Where the toggle command's task runs.
  boost::asio::any_io_executor runtime;
};

// The recorder's duration is reported whatever the state: it may be non-zero while idle when the
// recorder still holds the last recording.
DictationStatus get_dictation_status(DictationManager& manager, audio::AudioRecorder& recorder);
// The live transcript while a dictation's stream is active and something was heard; else none.
std::optional<std::string> get_dictation_partial(const stt::DictationStream* stream);
// Back to the recording pill while a dictation runs; the overlay hidden when idle.
void dismiss_tap_alert(desktop::App& app, DictationRecords& records, DictationOverlay& overlay);

}  // namespace fenlo::dictation

namespace fenlo::dictation {

// get_dictation_status, get_dictation_partial, dismiss_tap_alert, cancel_dictation,
// toggle_dictation, get_audio_level.
void bind_dictation_commands(bridge::Dispatcher& dispatcher, dictation::DictationCommands& parts);

}  // namespace fenlo::dictation
