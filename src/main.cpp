// Composition root: the only place that picks the desktop and platform backends, and the one
// place that decides which modules serve the command bridge in this build.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_commands.hpp"
#include "command_bodies.hpp"
#include "config/app_config.hpp"
#include "commands.hpp"
#include "crash_log.hpp"
#include "desktop/accelerator.hpp"
#include "desktop/builder.hpp"
#include "desktop/gtk/gtk_app.hpp"
#include "desktop/single_instance.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "persist.hpp"
#include "runtime.hpp"
#include "settings.hpp"
#include "snippets.hpp"

namespace {

std::filesystem::path data_folder() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / ".fenlo";
}

fenlo::desktop::AppConfig build_app_context() {
  auto context = fenlo::config::build_app_context(fenlo::config::embedded_asset_set());
  // Start-up turns an exception here into the configuration panic (exit 101).
  if (!context) throw std::runtime_error(context.error());
  fenlo::desktop::AppConfig config = std::move(context->app);
  config.windows.at(0).visible = false;  // shown at the ready event unless the start is a quiet relaunch
#ifndef NDEBUG
  // Development builds may show an interface build from disk instead of the embedded one.
  if (const char* dir = std::getenv("FENLO_UI_DIR"); dir && *dir) {
    config.assets = std::make_shared<fenlo::desktop::DirectoryAssets>(dir);
  }
#endif
  return config;
}

// Peers of the settings commands whose modules are not in this build yet: each does nothing
// beyond what the application itself can do.
struct SettingsPeersOfThisBuild final : fenlo::settings::VoiceActivity,
                                        fenlo::settings::HistoryRetention,
                                        fenlo::settings::MeetingOverlay,
                                        fenlo::settings::MeetingFlags,
                                        fenlo::settings::Tray,
                                        fenlo::settings::DictationHotkey,
                                        fenlo::settings::EventEmitter,
                                        fenlo::snippets::HistoryAccount {
  fenlo::commands::CommandState& state;
  fenlo::desktop::AppPtr app;
  explicit SettingsPeersOfThisBuild(fenlo::commands::CommandState& s) : state(s) {}

  void update_vad_settings(float, float) override {}
  void prune_history(std::optional<std::uint32_t>) override {}
  void hide_meeting_overlay() override {}
  void clear_meeting_prompt_dismissed() override { state.meeting_prompt_dismissed = false; }
  bool meeting_recording_in_progress() override { return false; }
  void refresh_tray() override {}
  void start_ctrl_win_hook() override {}
  void stop_ctrl_win_hook() override {}
  fenlo::Result<void> parse_accelerator(std::string_view accelerator) override {
    auto parsed = fenlo::desktop::parse_accelerator(accelerator);
    if (!parsed) return fenlo::fail(parsed.error());
    return {};
  }
  fenlo::Result<void> register_accelerator(std::string_view accelerator) override {
    if (!app) return fenlo::fail("The application is not running");
    return app->shortcuts().register_shortcut(accelerator);
  }
  fenlo::Result<void> unregister_accelerator(std::string_view accelerator) override {
    if (!app) return fenlo::fail("The application is not running");
    return app->shortcuts().unregister_shortcut(accelerator);
  }
  void emit_to_all(std::string_view event, std::string payload_json) override {
    if (app) (void)app->emit(event, fenlo::desktop::json::parse(payload_json, nullptr, false));
  }
  std::optional<std::string> current_history_account() override { return std::nullopt; }

  fenlo::settings::SettingsPeers refs() { return {*this, *this, *this, *this, *this, *this, *this}; }
};

// The runtime is built before the application; tasks for the main thread wait for it.
class MainThreadOfTheApp final : public fenlo::MainThreadPoster {
 public:
  void attach(fenlo::desktop::AppPtr app) {
    std::lock_guard lock(mutex_);
    app_ = std::move(app);
  }
  bool post_to_main(std::function<void()> task) override {
    fenlo::desktop::AppPtr app;
    {
      std::lock_guard lock(mutex_);
      app = app_;
    }
    return app && app->post_to_main(std::move(task));
  }

 private:
  std::mutex mutex_;
  fenlo::desktop::AppPtr app_;
};

}  // namespace

int main(int argc, char** argv) {
  fenlo::SystemClock clock;
  fenlo::WindowState state;
  fenlo::NoForeground foreground;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ec;
  std::filesystem::path data = data_folder();
  fenlo::DiagnosticLog diagnostic(data, clock);

  fenlo::persist::FileWriter writer;
  fenlo::settings::SettingsStore settings_store(data / "settings.json", writer, clock,
                                                [] { return std::vector<std::string>{}; });
  fenlo::commands::CommandState command_state;
  SettingsPeersOfThisBuild peers(command_state);
  fenlo::settings::SettingsCommands settings_commands(settings_store, peers.refs());
  fenlo::snippets::Snippets snippets(settings_store, peers);

  MainThreadOfTheApp main_thread;
  fenlo::Runtime runtime(&diagnostic, &main_thread, clock);
  fenlo::commands::Dispatcher dispatcher(nullptr, [&runtime](std::function<void()> task) {
    runtime.spawn(std::move(task));
  });

  fenlo::ApiConnection api_connection;
  fenlo::ApiProxy api_proxy(api_connection);
  fenlo::NoHistoryAccount no_history;
  fenlo::ApiServices api{api_connection, api_proxy, no_history, foreground};

  fenlo::Startup startup{.state = state, .foreground = foreground};
  startup.sign_in_scheme = fenlo::sign_in_scheme_handler([&startup] { return startup.app; }, foreground,
                                                         std::make_shared<fenlo::SystemClock>());
  startup.args = args;
  startup.cwd = std::filesystem::current_path(ec).string();
  startup.instance_socket = fenlo::desktop::default_instance_socket("fenlo");
  startup.build_app_context = build_app_context;
  startup.diagnostic_log = [&diagnostic](std::string_view line) { diagnostic.append_diagnostic_log(line); };
  startup.backend = [&data](fenlo::desktop::AppSpec spec, fenlo::desktop::AppConfig config) {
    return fenlo::desktop::gtk::build(std::move(spec), std::move(config), {.data_dir = data, .developer_tools = false});
  };
  startup.dispatch = [&dispatcher](fenlo::desktop::InvokeRequest& request) {
    return dispatcher.dispatch_command(request);
  };
  startup.setup = [&](fenlo::desktop::App& app) -> fenlo::Result<void> {
    peers.app = startup.app;
    main_thread.attach(startup.app);
    dispatcher.set_app(startup.app);
    fenlo::commands::bind_modules(dispatcher, {.state = &command_state,
                                               .windows = startup.windows.get(),
                                               .diagnostic_log = &diagnostic,
                                               .settings_store = &settings_store,
                                               .settings = &settings_commands,
                                               .snippets = &snippets,
                                               .api = &api});
    fenlo::subscribe_auth_deep_links(startup.app, foreground);
    if (auto main = app.get_window("main")) (void)main->grant_microphone(true);
    diagnostic.append_diagnostic_log("Setup complete");
    std::printf("fenlo: main window shown\n");
    std::fflush(stdout);
    return {};
  };

  int code = fenlo::run(startup);
  runtime.shutdown(std::chrono::seconds(5));
  startup.instance.reset();
  if (startup.restart_requested) {
    execv("/proc/self/exe", argv);
    std::perror("fenlo: restart failed");
  }
  return code;
}
