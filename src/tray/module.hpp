// The tray as a plugin: it owns the tray controller, shows the dictation's phase in place of the
// dictation's stand-in, follows the `language` setting, creates the tray at its step of the
// start-up order and binds the two calendar commands.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app/foreground.hpp"
#include "app/main_window.hpp"
#include "base/runtime.hpp"
#include "bridge/module.hpp"
#include "platform/clipboard.hpp"
#include "platform/platform.hpp"
#include "tray/controller.hpp"

namespace fenlo::tray {

// The help centre's web host; the language path goes after it.
inline constexpr std::string_view kHelpCenterBase = "https://help.fenlo.com";

struct ModuleParts {
  desktop::AppPtr app;
  app::WindowState& window_state;
  app::ForegroundControl& foreground;
  Runtime& runtime;
  Clock& clock;
  settings::SettingsStore& settings;
  history::HistoryStore& history;
  // None: no clipboard for "Copy last dictation", no input devices listed.
  platform::Platform* platform = nullptr;
  platform::Host* audio_host = nullptr;
  meeting::RecordingSessionSlot* recordings = nullptr;
  // Hands the microphone chosen in the tray to the meeting capture.
  std::function<void(std::optional<std::string>)> set_meeting_mic;
  // The quit flow's confirmation, opened by the Quit item.
  std::function<void()> confirm_quit;
  // `.fenlo`: the tray's image files go into a folder inside it.
  std::filesystem::path data_folder;
};

class Module final : public bridge::Module {
 public:
  explicit Module(ModuleParts parts);

  std::string_view name() const override { return "tray"; }
  void register_commands(bridge::Dispatcher& dispatcher) override;
  // create_tray; a failure is logged and the application runs on without a tray.
  void start() override;
  // Leaves the tray as it is and stops changing it.
  void stop() override;
  std::vector<std::string_view> events() const override;

  TrayController& tray() { return *tray_; }
  // What the dictation calls at each change of its state.
  app::TrayStateSink& dictation_display() { return *tray_; }

 private:
  desktop::AppPtr app_;
  app::WindowContext windows_;
  std::optional<platform::SystemClipboard> clipboard_;
  std::unique_ptr<TrayController> tray_;
};

}  // namespace fenlo::tray
