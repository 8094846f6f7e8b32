// The application shell as a plugin: the framework's own commands, the window, diagnostic and
// permission commands, the frontend log, and the start-up step that registers the deep-link
// schemes and prepares the `main` webview.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/foreground.hpp"
#include "app/framework_commands.hpp"
#include "app/main_window.hpp"
#include "base/crash_log.hpp"
#include "base/runtime.hpp"
#include "bridge/module.hpp"
#include "platform/clipboard.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"

namespace fenlo::app {

struct ModuleParts {
  desktop::AppPtr app;
  WindowState& window_state;
  ForegroundControl& foreground;
  Runtime& runtime;
  Clock& clock;
  // None: the permission commands stay unavailable and pages have no clipboard.
  platform::Platform* platform = nullptr;
  DiagnosticLog* diagnostic_log = nullptr;
  // The version the framework reports to pages.
  std::string framework_version;
  // Registers the configured deep-link schemes with the system; none skips the step.
  std::function<Result<void>()> register_deep_link_schemes;
};

// show_main_window, focus_main_window, hide_tray_popup, end_meeting_account_change.
void bind_window_commands(bridge::Dispatcher& dispatcher, WindowContext& windows);

// The reader of the `RestartReason` record that commands take.
void bind_record_readers(bridge::Dispatcher& dispatcher);

class Module final : public bridge::Module {
 public:
  explicit Module(ModuleParts parts);

  std::string_view name() const override { return "app"; }
  void register_commands(bridge::Dispatcher& dispatcher) override;
  // Registers the deep-link schemes, then grants `main` the microphone and keeps it on screen.
  void start() override;
  std::vector<std::string_view> events() const override { return {kMainFocusChangedEvent}; }

  // The framework's own commands, answered before the command table.
  bool dispatch_framework_command(desktop::InvokeRequest& request);
  WindowContext& windows() { return windows_; }

 private:
  ModuleParts p_;
  WindowContext windows_;
  std::optional<platform::SystemClipboard> page_clipboard_;
  std::unique_ptr<desktop::PageFetches> page_fetches_;
  app::FrameworkServices framework_;
};

}  // namespace fenlo::app
