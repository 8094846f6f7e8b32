// The dictation hotkey as a plugin: the Ctrl+Win hook or an accelerator of the global-shortcut
// service, installed at start-up from the `hotkey` setting and changed by `update_hotkey`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/crash_log.hpp"
#include "bridge/module.hpp"
#include "desktop/desktop.hpp"
#include "hotkey/chord_hook.hpp"
#include "settings/settings.hpp"

namespace fenlo::hotkey {

inline constexpr std::string_view kFallbackAccelerator = "CommandOrControl+Shift+Space";
inline constexpr std::string_view kCtrlWinHotkey = "ctrl_win";

// The start-up step of the hotkey: the setting copied under the settings lock, then the hook or
// the accelerator (an unparsable one falls back for this run), each stage in the diagnostic log.
struct HotkeyInstall {
  std::function<void(std::string_view)> append_diagnostic_log;
  std::function<std::string()> read_hotkey_setting;
  std::function<void()> start_ctrl_win_hook;
  std::function<bool(std::string_view)> is_valid_accelerator;
  std::function<Result<void>(std::string_view)> register_global_shortcut;
};
void install_dictation_hotkey(const HotkeyInstall& install);

class Module final : public bridge::Module, public settings::DictationHotkey {
 public:
  // Without a platform or a key source there is no Ctrl+Win hook; its starts do nothing.
  Module(settings::SettingsStore& store, desktop::AppPtr app, platform::Platform* platform, platform::KeySourceFactory keys,
         ChordListener& chords, DiagnosticLog* diagnostic_log);

  std::string_view name() const override { return "hotkey"; }
  void register_commands(bridge::Dispatcher& dispatcher) override;
  void start() override;
  void stop() override;

  // The hook, when this run has one.
  CtrlWinHook* ctrl_win_hook() { return hook_ ? &*hook_ : nullptr; }

  void start_ctrl_win_hook() override;
  void stop_ctrl_win_hook() override;
  Result<void> parse_accelerator(std::string_view accelerator) override;
  Result<void> register_accelerator(std::string_view accelerator) override;
  Result<void> unregister_accelerator(std::string_view accelerator) override;

 private:
  settings::SettingsStore& store_;
  desktop::AppPtr app_;
  DiagnosticLog* diagnostic_log_;
  std::optional<CtrlWinHook> hook_;
};

}  // namespace fenlo::hotkey
