// The meeting room as a plugin, as far as this build has it: the process-wide flags of the
// meeting prompt and of a recording in progress, the prompt's dismissal, and the prompt's part of
// a settings change.
#pragma once

#include <atomic>
#include <functional>

#include "bridge/module.hpp"
#include "desktop/desktop.hpp"
#include "settings/settings.hpp"

namespace fenlo::meeting {

class Module final : public bridge::Module {
 public:
  // `hide_meeting_overlay`: what a settings change calls to hide the meeting overlay (the
  // recording room's); empty hides nothing.
  Module(settings::SettingsStore& store, desktop::AppPtr app, std::function<void()> hide_meeting_overlay);

  std::string_view name() const override { return "meeting"; }
  void register_commands(bridge::Dispatcher& dispatcher) override;
  std::vector<std::string_view> events() const override { return {settings::kMeetingPromptClearedEvent}; }

  // Set when the prompt for the current use of the microphone was shown or dismissed.
  std::atomic<bool>& meeting_prompt_dismissed() { return meeting_prompt_dismissed_; }

  // Set while a recording started by the recording room runs; read by detection and by the
  // prompt's part of a settings change.
  std::atomic<bool>& detection_recording_active() { return detection_recording_active_; }

 private:
  desktop::AppPtr app_;
  std::atomic<bool> meeting_prompt_dismissed_{false};
  std::atomic<bool> detection_recording_active_{false};
  std::function<void()> hide_meeting_overlay_;
};

}  // namespace fenlo::meeting
