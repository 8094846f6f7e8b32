/*
 * Ties the meeting prompt's flags to settings changes and to the dismiss command. The constructor
 * subscribes to the store and hands it small actions that hide the overlay, clear the dismissal,
 * report a recording or emit the cleared event; the command sets the same dismissal flag from the
 * interface.
 */
#include "meeting/module.hpp"

namespace fenlo::meeting {

using bridge::Call;
using bridge::json;

Module::Module(settings::SettingsStore& store, desktop::AppPtr app, std::function<void()> hide_meeting_overlay)
    : app_(std::move(app)), hide_meeting_overlay_(std::move(hide_meeting_overlay)) {
  // The observer keeps `this`, so the module must outlive any change the store reports to it.
  store.observe(settings::ChangeStage::MeetingPrompt, [this](const settings::SettingsChange& change) {
    settings::tell_meeting_prompt(
        change, {
                    .hide_meeting_overlay = [this] {
                      if (hide_meeting_overlay_) hide_meeting_overlay_();
                    },
                    .clear_meeting_prompt_dismissed = [this] { meeting_prompt_dismissed_.exchange(false); },
                    .meeting_recording_in_progress = [this] { return detection_recording_active_.load(); },
                    .announce_prompt_cleared = [this] {
                      (void)app_->emit(settings::kMeetingPromptClearedEvent, json(nullptr));
                    },
                });
  });
}

void Module::register_commands(bridge::Dispatcher& d) {
  d.bind("dismiss_meeting_prompt", [this](const Call&) -> Result<json> {
    // Setting the flag twice is harmless; the previous value is ignored.
    meeting_prompt_dismissed_.exchange(true);
    return nullptr;
  });
}

}  // namespace fenlo::meeting
