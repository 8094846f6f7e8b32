// The setup hook: run once on the main thread when the event loop is ready and `main` exists.
// It configures logging, then starts every module in the start-up order (their list lives in
// `Core`), writing a milestone to the diagnostic log at each stage, so a start-up that hangs shows
// how far it got. The steps that several modules share are here too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <spdlog/common.h>

#include "base/result.hpp"
#include "bridge/module.hpp"
#include "desktop/microphone.hpp"
#include "desktop/screen_window.hpp"
#include "platform/processes.hpp"
#include "platform/shell.hpp"

namespace fenlo::app {

inline constexpr std::chrono::seconds kHistoryRetentionPeriod{21'600};

// What the log plugin is built with. The network libraries' targets need no setting here: the
// logging facade holds them at Info or above whatever the level (`logging::is_network_target`).
struct LogPluginSettings {
  spdlog::level::level_enum level = spdlog::level::info;
  std::uint64_t max_file_size = 5'000'000;
  std::size_t kept_files = 5;
};
LogPluginSettings log_plugin_settings();

struct SetupContext {
  std::string version;
  std::function<void(std::string_view)> append_diagnostic_log;
  // Failure here is the only one that stops setup (and with it the process); none skips it.
  std::function<Result<void>(const LogPluginSettings&)> register_log_plugin;
};

// The setup hook: the log plugin, then every module's start in the given order. Only a failure
// to register the log plugin is returned.
Result<void> setup_app(const SetupContext& context, std::span<bridge::Module* const> modules);

// Quiet relaunch: the window-state word, and what each word does to `main` (when it exists;
// failures ignored).
struct QuietRelaunch {
  std::function<std::optional<std::string>()> take_quiet_relaunch_marker;
  std::function<void()> hide_main_window;
  std::function<void()> minimize_main_window;
  std::function<void()> hide_main_window_to_tray;
};
void act_on_quiet_relaunch(const QuietRelaunch& relaunch);

// The tray; without one the application runs on.
void create_tray(const std::function<Result<void>()>& create);
// Registers every configured deep-link scheme, stopping at the first failure; a failure is logged.
void register_deep_link_schemes(const std::function<Result<void>()>& register_schemes);
// `main` as the webview microphone grant and the on-screen fit see it; either may be null.
void prepare_main_window(std::shared_ptr<desktop::WebviewMicrophone> webview,
                         std::unique_ptr<desktop::ScreenWindow> window,
                         std::string_view platform_log_target = "fenlo_lib::platform");

// Prunes the dictation history at once, then every `period`, forever.
boost::asio::awaitable<void> run_history_retention_loop(
    std::function<std::optional<std::uint32_t>()> read_retention_days,
    std::function<void(std::optional<std::uint32_t>)> prune_history,
    std::chrono::steady_clock::duration period = kHistoryRetentionPeriod);

}  // namespace fenlo::app
