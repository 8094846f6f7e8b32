/*
 * Connects the hotkey setting to one of two mechanisms: the Ctrl+Win hook or a global shortcut. At
 * start-up the module passes its store, hook and shortcut service as callbacks to the install
 * step, which reads the setting once and picks the branch. Later changes arrive through the bound
 * command, which hands the module itself to the settings code as the interface for switching.
 */
#include "hotkey/module.hpp"

#include "base/log.hpp"
#include "desktop/accelerator.hpp"
#include "bridge/replies.hpp"

namespace fenlo::hotkey {

using bridge::Call;
using bridge::reply_of;
using bridge::json;

// Each callback may be empty: its step is then skipped, and a missing reader counts as an empty
// setting.
void install_dictation_hotkey(const HotkeyInstall& install) {
  auto log = logger("fenlo_lib");
  auto milestone = [&install](std::string_view line) {
    if (install.append_diagnostic_log) install.append_diagnostic_log(line);
  };
  const std::string hotkey = install.read_hotkey_setting ? install.read_hotkey_setting() : std::string();
  milestone(fmt::format("Hotkey loaded: {}", hotkey));
  // Compared before any parsing, because "ctrl_win" names the hook and is not meant as an
  // accelerator.
  if (hotkey == kCtrlWinHotkey) {
    if (install.start_ctrl_win_hook) install.start_ctrl_win_hook();
  } else if (install.register_global_shortcut) {
    // An unparsable setting quietly falls back for this run; the stored text stays as it is.
    std::string shortcut = hotkey;
    // A missing validator also selects the fallback, so no unchecked text is registered.
    if (!install.is_valid_accelerator || !install.is_valid_accelerator(shortcut)) {
      shortcut = std::string(kFallbackAccelerator);
    }
    // A failure is only logged, so start-up goes on without a working shortcut.
    if (auto r = install.register_global_shortcut(shortcut); !r) {
      log->error("Failed to register global shortcut: {}", r.error());
    } else {
      log->info("Registered global shortcut: {}", shortcut);
    }
  }
  milestone("Shortcuts registered");
}

Module::Module(settings::SettingsStore& store, desktop::AppPtr app, platform::Platform* platform, platform::KeySourceFactory keys,
               ChordListener& chords, DiagnosticLog* diagnostic_log)
    : store_(store), app_(std::move(app)), diagnostic_log_(diagnostic_log) {
  // Built in place because the hook can be neither copied nor moved; the check also guards the
  // dereference of the platform pointer.
  if (platform && keys) hook_.emplace(std::move(keys), *platform, chords);
}

void Module::register_commands(bridge::Dispatcher& d) {
  // The handler keeps a pointer to this module, which must therefore outlive its use by the
  // dispatcher.
  d.bind("update_hotkey", [this](const Call& call) -> Result<json> {
    return reply_of(settings::SettingsCommands(store_).update_hotkey(*this, call.string("newHotkey")));
  });
}

void Module::start() {
  // The setting is returned as a copy, so the settings lock is already released when the hook
  // starts or the shortcut is registered.
  install_dictation_hotkey({
      .append_diagnostic_log =
          [log = diagnostic_log_](std::string_view line) {
            if (log) log->append_diagnostic_log(line);
          },
      .read_hotkey_setting = [this] { return store_.lock()->hotkey; },
      .start_ctrl_win_hook = [this] { start_ctrl_win_hook(); },
      .is_valid_accelerator = [](std::string_view a) { return desktop::parse_accelerator(a).has_value(); },
      .register_global_shortcut = [this](std::string_view a) { return app_->shortcuts().register_shortcut(a); },
  });
}

// A chord still held at this point is cancelled by the hook.
void Module::stop() { stop_ctrl_win_hook(); }

void Module::start_ctrl_win_hook() {
  if (hook_) hook_->start_ctrl_win_hook();
}

void Module::stop_ctrl_win_hook() {
  if (hook_) hook_->stop_ctrl_win_hook();
}

// Only validity is reported; the parsed value is dropped, and registration takes the text again.
Result<void> Module::parse_accelerator(std::string_view accelerator) {
  auto parsed = desktop::parse_accelerator(accelerator);
  if (!parsed) return fail(parsed.error());
  return {};
}

Result<void> Module::register_accelerator(std::string_view accelerator) {
  return app_->shortcuts().register_shortcut(accelerator);
}

Result<void> Module::unregister_accelerator(std::string_view accelerator) {
  return app_->shortcuts().unregister_shortcut(accelerator);
}

}  // namespace fenlo::hotkey
