#include "app/setup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace fenlo::setup {
namespace {

void run(const std::function<void()>& step) {
  if (step) step();
}

void milestone(const SetupSteps& steps, std::string_view text) {
  if (steps.append_diagnostic_log) steps.append_diagnostic_log(text);
}

void act_on_quiet_relaunch(const SetupSteps& steps, const std::shared_ptr<spdlog::logger>& log) {
  if (!steps.take_quiet_relaunch_marker) return;
  auto word = steps.take_quiet_relaunch_marker();
  if (!word) return;
  log->info("[updates] relaunched quietly ({})", *word);
  if (*word == "hidden") {
    run(steps.hide_main_window);
  } else if (*word == "minimized") {
    run(steps.minimize_main_window);
  } else if (*word == "tray") {
    run(steps.hide_main_window_to_tray);
  }
}

void install_dictation_hotkey(const SetupSteps& steps, const std::string& hotkey,
                              const std::shared_ptr<spdlog::logger>& log) {
  if (hotkey == kCtrlWinHotkey) {
    run(steps.start_ctrl_win_hook);
    return;
  }
  if (!steps.register_global_shortcut) return;
  // An unparsable setting quietly falls back for this run; the stored text stays as it is.
  std::string shortcut = hotkey;
  if (!steps.is_valid_accelerator || !steps.is_valid_accelerator(shortcut)) {
    shortcut = std::string(kFallbackAccelerator);
  }
  if (auto r = steps.register_global_shortcut(shortcut); !r) {
    log->error("Failed to register global shortcut: {}", r.error());
  } else {
    log->info("Registered global shortcut: {}", shortcut);
  }
}

}  // namespace

LogPluginSettings log_plugin_settings() {
  LogPluginSettings settings;
  // The HTTP client, its protocol layer and that layer's utilities, TLS, the WebSocket client and
  // its async adapter: chatty at debug level, and their records may carry request details.
  settings.network_targets = {"fenlo_lib::http",  "fenlo_lib::http::protocol", "fenlo_lib::http::util",
                              "fenlo_lib::tls",   "fenlo_lib::websocket",      "fenlo_lib::websocket::async"};
  return settings;
}

Result<void> setup_app(const SetupSteps& steps) {
  auto log = logger("fenlo_lib");
  milestone(steps, "Setup starting...");
  if (steps.register_log_plugin) {
    if (auto r = steps.register_log_plugin(log_plugin_settings()); !r) return r;
  }
  milestone(steps, "Log plugin initialized");
  log->info("Fenlo {} starting", steps.version);

  act_on_quiet_relaunch(steps, log);
  run(steps.fill_history_app_handle);

  run(steps.create_meeting_overlay);
  run(steps.ensure_dictation_overlay);
  run(steps.start_meeting_detector);
  run(steps.start_mic_monitor);
  run(steps.register_sleep_notifications);
  run(steps.spawn_recording_prune);

  std::string hotkey = steps.read_hotkey_setting ? steps.read_hotkey_setting() : std::string();
  milestone(steps, fmt::format("Hotkey loaded: {}", hotkey));
  install_dictation_hotkey(steps, hotkey, log);
  milestone(steps, "Shortcuts registered");

  if (steps.create_tray) {
    if (auto r = steps.create_tray(); !r) log->error("Failed to initialize tray: {}", r.error());
  }
  if (steps.register_deep_link_schemes) {
    if (auto r = steps.register_deep_link_schemes(); !r) {
      log->warn("Failed to register zidodad-ozarozi:// links: {}", r.error());
    }
  }

  if (steps.main_webview) {
    if (auto webview = steps.main_webview()) {
      desktop::grant_webview_microphone_permission(std::move(webview), steps.platform_log_target);
    }
  }
  if (steps.main_screen_window) {
    if (auto window = steps.main_screen_window()) desktop::keep_window_on_screen(*window);
  }

  run(steps.subscribe_deep_links);

  if (steps.runtime && steps.prune_history) {
    auto read_days = steps.read_history_retention_days
                         ? steps.read_history_retention_days
                         : std::function<std::optional<std::uint32_t>()>([] { return std::nullopt; });
    boost::asio::co_spawn(*steps.runtime, run_history_retention_loop(read_days, steps.prune_history),
                          boost::asio::detached);
  }

  milestone(steps, "Setup complete");
  return {};
}

boost::asio::awaitable<void> run_history_retention_loop(
    std::function<std::optional<std::uint32_t>()> read_retention_days,
    std::function<void(std::optional<std::uint32_t>)> prune_history, std::chrono::steady_clock::duration period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    prune_history(read_retention_days());
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace fenlo::setup
