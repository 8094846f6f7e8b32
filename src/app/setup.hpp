// The setup hook: run once on the main thread when the event loop is ready and `main` exists.
// It starts every long-lived part of the program in a fixed order and writes a milestone to the
// diagnostic log at each stage, so a start-up that hangs shows how far it got.
//
// The steps are calls into modules built elsewhere; the composition root fills SetupSteps with
// them. A step left empty is skipped, so the sequence runs while modules are still missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <spdlog/common.h>

#include "desktop/microphone.hpp"
#include "desktop/screen_window.hpp"
#include "platform/processes.hpp"
#include "platform/shell.hpp"
#include "base/result.hpp"

namespace fenlo::setup {

inline constexpr std::string_view kFallbackAccelerator = "CommandOrControl+Shift+Space";
inline constexpr std::string_view kCtrlWinHotkey = "ctrl_win";
inline constexpr std::chrono::seconds kHistoryRetentionPeriod{21'600};

// What the log plugin is built with.
struct LogPluginSettings {
  spdlog::level::level_enum level = spdlog::level::info;
  // The network libraries' targets, each held at Info as well.
  std::vector<std::string> network_targets;
  std::uint64_t max_file_size = 5'000'000;
  std::size_t kept_files = 5;
};
LogPluginSettings log_plugin_settings();

struct SetupSteps {
  std::string version;
  std::string platform_log_target = "fenlo_lib::platform";

  std::function<void(std::string_view)> append_diagnostic_log;
  // Failure here is the only one that stops setup (and with it the process).
  std::function<Result<void>(const LogPluginSettings&)> register_log_plugin;

  // Quiet relaunch: the window-state word, and what each word does to `main` (when it exists;
  // failures ignored).
  std::function<std::optional<std::string>()> take_quiet_relaunch_marker;
  std::function<void()> hide_main_window;
  std::function<void()> minimize_main_window;
  std::function<void()> hide_main_window_to_tray;

  std::function<void()> fill_history_app_handle;

  // Long-lived parts; each handles its own failures.
  std::function<void()> create_meeting_overlay;
  std::function<void()> ensure_dictation_overlay;
  std::function<void()> start_meeting_detector;
  std::function<void()> start_mic_monitor;
  std::function<void()> register_sleep_notifications;
  std::function<void()> spawn_recording_prune;

  // The dictation hotkey: the `hotkey` setting copied under the settings lock, the Ctrl+Win
  // hook, and the global-shortcut service.
  std::function<std::string()> read_hotkey_setting;
  std::function<void()> start_ctrl_win_hook;
  std::function<bool(std::string_view)> is_valid_accelerator;
  std::function<Result<void>(std::string_view)> register_global_shortcut;

  std::function<Result<void>()> create_tray;
  // Registers every configured deep-link scheme, stopping at the first failure.
  std::function<Result<void>()> register_deep_link_schemes;

  // `main` as the webview microphone grant and the on-screen fit see it; null when it is gone.
  std::function<std::shared_ptr<desktop::WebviewMicrophone>()> main_webview;
  std::function<std::unique_ptr<desktop::ScreenWindow>()> main_screen_window;

  // Listens to newly opened deep links for the life of the process.
  std::function<void()> subscribe_deep_links;

  // The dictation-history retention loop, spawned on the async runtime.
  std::optional<boost::asio::any_io_executor> runtime;
  std::function<std::optional<std::uint32_t>()> read_history_retention_days;
  std::function<void(std::optional<std::uint32_t>)> prune_history;
};

// The setup hook. Only a failure to register the log plugin is returned.
Result<void> setup_app(const SetupSteps& steps);

// Prunes the dictation history at once, then every `period`, forever.
boost::asio::awaitable<void> run_history_retention_loop(
    std::function<std::optional<std::uint32_t>()> read_retention_days,
    std::function<void(std::optional<std::uint32_t>)> prune_history,
    std::chrono::steady_clock::duration period = kHistoryRetentionPeriod);

}  // namespace fenlo::setup
