// Process start-up: assembling the application (the single instance, schemes, hooks, handlers), building the
// configuration on its own thread, running the event loop, and the hand-over from later launches.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/crash_log.hpp"
#include "desktop/builder.hpp"
#include "desktop/single_instance.hpp"
#include "app/main_window.hpp"

namespace fenlo::app {

inline constexpr std::string_view kSignInScheme = "zidodad-ozarozi";
// Exit code when building the configuration failed.
inline constexpr int kConfigurationPanicExitCode = 101;

using BackendFactory =
    std::function<Result<std::unique_ptr<desktop::Runner>>(desktop::AppSpec, desktop::AppConfig)>;

// What the composition root hands to start-up. Parts not yet built stay empty and are skipped.
struct Startup {
  WindowState& state;
  ForegroundControl& foreground;
  BackendFactory backend;
  // Runs on the configuration thread (8 MiB stack).
  std::function<desktop::AppConfig()> build_app_context;
  std::vector<std::string> args;  // without the program name
  std::string cwd;
  std::filesystem::path instance_socket;
  std::function<void(std::string_view)> diagnostic_log;
  // The panic hook (crash.log, the pending crash reports, stderr): start-up failures are panics.
  std::function<void(const PanicInfo&)> report_panic;
  desktop::SchemeHandler sign_in_scheme;
  desktop::SetupHook setup;
  desktop::InvokeHandler dispatch;
  desktop::ShortcutHandler on_shortcut;
  // Every page load of every window, after the start-up's own handling.
  desktop::PageLoadHandler on_page_load;
  std::function<void(desktop::App&)> start_session_watcher;
  // Filled by run(): the handle of the running application and the window context the handlers use.
  desktop::AppPtr app;
  std::unique_ptr<WindowContext> windows;
  bool restart_requested = false;
  // Held while the instance runs; release it before starting the program again.
  std::unique_ptr<desktop::SingleInstance> instance;
};

// Runs `build` on a thread with an 8 MiB stack and waits for it. An exception inside it is the
// configuration panic: one line on stderr and no value.
Result<desktop::AppConfig> build_config_on_thread(const std::function<desktop::AppConfig()>& build);

// Assembles and runs the application; answers the process exit code. A later launch hands its
// arguments to the running instance and answers 0 at once.
int run(Startup& startup);

// The run-event callback: an exit request without a code puts `main` in the tray instead; Ready
// starts the session watcher and shows `main` unless the start is a quiet relaunch.
void handle_run_event(Startup& startup, desktop::App& app, const desktop::RunEvent& event);

// A later launch: its deep links first, then `main` shown, unminimized, foregrounded and focused.
void focus_existing_instance(WindowContext& ctx, const std::vector<std::string>& deep_link_schemes,
                             const std::vector<std::string>& args, const std::string& cwd);

}  // namespace fenlo::app
