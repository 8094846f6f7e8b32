// The audio room as a plugin: the microphone recorder every feature records through, and the
// input-device list for the web interface.
#pragma once

#include <memory>

#include "audio/recorder.hpp"
#include "bridge/module.hpp"

namespace fenlo::audio {

class Module final : public bridge::Module {
 public:
  Module(std::shared_ptr<platform::Host> host, std::shared_ptr<Clock> clock, DiagnosticSink diagnostic)
      : host_(host), recorder_(std::move(host), std::move(clock), std::move(diagnostic)) {}

  std::string_view name() const override { return "audio"; }
  void register_commands(bridge::Dispatcher& dispatcher) override;

  AudioRecorder& recorder() { return recorder_; }

 private:
  std::shared_ptr<platform::Host> host_;
  AudioRecorder recorder_;
};

}  // namespace fenlo::audio
