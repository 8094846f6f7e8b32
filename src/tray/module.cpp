/*
 * Wires the tray controller to the rest of the application and passes the module's life cycle on
 * to it. The constructor builds the controller and subscribes to settings changes, start creates
 * the visible tray, and stop shuts the controller down.
 */
#include "tray/module.hpp"

#include "app/setup.hpp"
#include "tray/commands.hpp"
#include "tray/menu.hpp"

namespace fenlo::tray {

Module::Module(ModuleParts p) : app_(p.app), windows_{*p.app, p.window_state, p.foreground} {
  // Must precede the controller, which keeps a pointer to this clipboard. Members are destroyed in
  // reverse order, so the controller also goes first.
  if (p.platform) clipboard_.emplace(*p.platform, p.clock);
  // The task lambdas capture the runtime itself through this reference, not the parameter object
  // that ends with the constructor.
  Runtime& runtime = p.runtime;
  tray_ = std::make_unique<TrayController>(TrayParts{
      .settings = p.settings,
      .history = p.history,
      .clock = p.clock,
      .recordings = p.recordings,
      .audio_host = p.audio_host,
      .clipboard = clipboard_ ? &*clipboard_ : nullptr,
      .spawn = [&runtime](std::function<void()> task) { runtime.spawn(std::move(task)); },
      .run_blocking = [&runtime](std::function<void()> task) { runtime.spawn_blocking(std::move(task)); },
      .confirm_quit = std::move(p.confirm_quit),
      .set_meeting_mic = std::move(p.set_meeting_mic),
      .help_center_base = std::string(kHelpCenterBase),
      .icon_folder = p.data_folder / "tray-icons",
  });
  // Menu texts are fixed when built, so a new language needs a rebuild. The callback uses this
  // module, which must therefore outlive its calls.
  p.settings.observe(settings::ChangeStage::Tray, [this](const settings::SettingsChange& change) {
    if (change.language_changed) tray_->refresh_tray();
  });
}

void Module::stop() { tray_->shutdown(); }

void Module::register_commands(bridge::Dispatcher& dispatcher) { register_tray_commands(dispatcher, *tray_); }

void Module::start() {
  app::create_tray([this] { return tray_->create_tray(app_, windows_); });
}

// The microphone choice also announces the settings record with `settings-updated`; that event
// is the settings module's, which declares it once for every sender.
std::vector<std::string_view> Module::events() const {
  return {kNavigateEvent, kStartRecordingEvent, kStopRecordingEvent};
}

}  // namespace fenlo::tray
