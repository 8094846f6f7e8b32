/*
 * Carries out start-up steps through callbacks handed in by the caller, so optional steps can be
 * left empty and are then skipped. The log plugin comes first, because its failure ends setup
 * while no module has started. Trouble with the tray or the deep links only reaches the log, and
 * the application carries on without them. The retention loop is a coroutine that repeats on the
 * executor it was spawned on.
 */
#include "app/setup.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace fenlo::app {
namespace {

auto log() { return logger("fenlo_lib"); }

void run(const std::function<void()>& step) {
  if (step) step();
}

}  // namespace

LogPluginSettings log_plugin_settings() { return {}; }

Result<void> setup_app(const SetupContext& context, std::span<bridge::Module* const> modules) {
  auto milestone = [&context](std::string_view text) {
    if (context.append_diagnostic_log) context.append_diagnostic_log(text);
  };
  milestone("Setup starting...");
  if (context.register_log_plugin) {
    if (auto r = context.register_log_plugin(log_plugin_settings()); !r) return r;
  }
  milestone("Log plugin initialized");
  log()->info("Fenlo {} starting", context.version);
  // Each start() returns before the next begins, so a module that blocks here leaves "Log plugin
  // initialized" as the last milestone written by this function. The pointers are not checked and
  // must not be null.
  for (auto* module : modules) module->start();
  milestone("Setup complete");
  return {};
}

void act_on_quiet_relaunch(const QuietRelaunch& relaunch) {
  if (!relaunch.take_quiet_relaunch_marker) return;
  auto word = relaunch.take_quiet_relaunch_marker();
  if (!word) return;
  // Words other than the three below, such as "visible" or "focused", are logged and leave the
  // window as it is.
  log()->info("[updates] relaunched quietly ({})", *word);
  if (*word == "hidden") {
    run(relaunch.hide_main_window);
  } else if (*word == "minimized") {
    run(relaunch.minimize_main_window);
  } else if (*word == "tray") {
    run(relaunch.hide_main_window_to_tray);
  }
}

void create_tray(const std::function<Result<void>()>& create) {
  if (!create) return;
  if (auto r = create(); !r) log()->error("Failed to initialize tray: {}", r.error());
}

void register_deep_link_schemes(const std::function<Result<void>()>& register_schemes) {
  if (!register_schemes) return;
  if (auto r = register_schemes(); !r) log()->warn("Failed to register zidodad-ozarozi:// links: {}", r.error());
}

void prepare_main_window(std::shared_ptr<desktop::WebviewMicrophone> webview,
                         std::unique_ptr<desktop::ScreenWindow> window, std::string_view platform_log_target) {
  if (webview) desktop::grant_webview_microphone_permission(std::move(webview), std::string(platform_log_target));
  if (window) desktop::keep_window_on_screen(*window);
}

boost::asio::awaitable<void> run_history_retention_loop(
    std::function<std::optional<std::uint32_t>()> read_retention_days,
    std::function<void(std::optional<std::uint32_t>)> prune_history, std::chrono::steady_clock::duration period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    // The setting is read again on every pass, so a change takes effect by the next one, at most
    // six hours later with the default period. An empty value is passed on for prune_history to
    // interpret.
    prune_history(read_retention_days());
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace fenlo::app
