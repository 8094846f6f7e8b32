// The capture room as a plugin: owns what the capture commands and every pipeline share for the
// life of the app (the microphone chosen for meetings, the meter's level) and registers the
// commands that read and write it.
#pragma once

#include "bridge/module.hpp"
#include "meeting/capture/commands.hpp"

namespace fenlo::meeting::capture {

class Module final : public bridge::Module {
 public:
  std::string_view name() const override { return "capture"; }
  void register_commands(bridge::Dispatcher& dispatcher) override {
    register_capture_commands(dispatcher, state_);
  }
  // Handed to every pipeline the recording start spawns.
  CaptureCommandState& state() { return state_; }

 private:
  CaptureCommandState state_;
};

}  // namespace fenlo::meeting::capture
