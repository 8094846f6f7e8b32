/*
 * Connects the dictation to the application: builds it from the given parts, binds its commands,
 * and forwards shortcut and chord events to its controller. Without a platform no dictation is
 * built; the overlay, the voice activity settings and the connectivity command still work, and key
 * events do nothing. Once stopped, it drops key events as well.
 */
#include "dictation/module.hpp"

#include "dictation/completion.hpp"
#include "dictation/finish.hpp"
#include "dictation/notices.hpp"
#include "dictation/session.hpp"

namespace fenlo::dictation {

using bridge::Call;
using bridge::json;

Module::Module(ModuleParts p) : overlay_(*p.app, p.window_state), restart_(p.restart) {
  if (p.focused_text) focused_text_ = std::make_shared<context::AutomationTextReader>(*p.focused_text);
  // The saved values go in first, so the detector does not wait for a settings change to get them.
  // The observer below captures this, so the module must outlive the settings' notifications.
  apply_saved_vad_settings(p.settings, voice_activity_);
  // Called under the settings lock, which comes before the detector's.
  p.settings.observe(settings::ChangeStage::UnderLock, [this](const settings::SettingsChange& change) {
    voice_activity_.update_vad_settings(change.settings.auto_stop_silence_seconds, change.settings.vad_sensitivity);
  });
  if (!p.platform) return;
  // Without a tray from outside, the module's own tray_ takes its place; the cast gives both
  // branches of the conditional one type.
  app_ = std::make_unique<Dictation>(DictationParts{
      .app = *p.app,
      .runtime = p.runtime,
      .clock = p.clock,
      .platform = *p.platform,
      .recorder = p.recorder,
      .voice_activity = voice_activity_,
      .settings = p.settings,
      .api = p.api,
      .snippets = p.snippets,
      .history = p.history,
      .overlay = overlay_,
      .tray = p.tray ? *p.tray : static_cast<app::TrayStateSink&>(tray_),
      .restart = restart_,
      .connectivity_online = connectivity_online_,
      .diagnostic_log = p.diagnostic_log,
      .meetings = p.meetings,
      .stream = p.stt.stream_handle(),
      .scribe_endpoint = std::move(p.scribe_endpoint),
      .focused_text = focused_text_,
  });
}

void Module::register_commands(bridge::Dispatcher& d) {
  d.bind("set_connectivity_online", [this](const Call& call) -> Result<json> {
    connectivity_online_.store(call.get("online")->get<bool>());
    return nullptr;
  });
  // The connectivity flag belongs to the module, so its command is bound either way; the commands
  // below reach into app_ and need it.
  if (!app_) return;
  dictation::bind_dictation_commands(d, app_->commands());
  d.bind("clear_user_session_state", [this](const Call&) -> Result<json> {
    context::clear_user_session_state(app_->context_records());
    return nullptr;
  });
}

void Module::start() { overlay_.ensure_dictation_overlay(); }

void Module::stop() {
  // Set before the session closes, so that no new key event gets a controller while the rest is
  // shut down.
  stopped_ = true;
  // A press still opening the microphone no longer waits for a sequence the quit may stop.
  if (app_) app_->session().close();
  // Before the runtime goes: a capture left by a tap or a cancel stores nothing more.
  if (app_) (void)app_->records().context_capture_thread.shut_down();
}

std::vector<std::string_view> Module::events() const {
  return {kStateChangedEvent, kCompleteEvent,     kInjectionErrorEvent,  kDictationErrorEvent, kTapAlertEvent,
          kBusyEvent,         kOfflineAlertEvent, kTimingEvent,          kSmartResultEvent};
}

// The key handlers below ask here on each event instead of keeping the pointer, so a stop takes
// effect from the next event on.
DictationController* Module::controller() {
  if (!app_ || stopped_) return nullptr;
  return &app_->controller();
}

void Module::on_dictation_shortcut(const std::string& accelerator, KeyState state) {
  if (auto* c = controller()) c->on_dictation_shortcut(accelerator, state);
}

void Module::on_chord_pressed() {
  if (auto* c = controller()) c->on_ctrl_win_pressed();
}
void Module::on_chord_released() {
  if (auto* c = controller()) c->on_ctrl_win_released();
}
void Module::on_chord_cancelled() {
  if (auto* c = controller()) c->on_ctrl_win_cancel();
}

}  // namespace fenlo::dictation
