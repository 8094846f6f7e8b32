// Composition root: the only place that picks the desktop and platform backends, and the one
// place that decides which modules serve the command bridge in this build.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <mutex>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/commands.hpp"
#include "audio/recorder.hpp"
#include "command_bodies.hpp"
#include "history/store.hpp"
#include "config/app_config.hpp"
#include "bridge/dispatcher.hpp"
#include "base/crash_log.hpp"
#include "desktop/accelerator.hpp"
#include "desktop/builder.hpp"
#include "desktop/gtk/gtk_app.hpp"
#include "desktop/single_instance.hpp"
#include "app/startup.hpp"
#include "base/log.hpp"
#include "base/state_files.hpp"
#include "dictation/app.hpp"
#include "dictation/overlay.hpp"
#include "stt/codec.hpp"
#include "app/foreground.hpp"
#include "hotkey/chord_hook.hpp"
#include "platform/linux/gtk_monitors.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "platform/linux/x11_key_source.hpp"
#include "platform/clipboard.hpp"
#include "platform/processes.hpp"
#include "platform/shell.hpp"
#include "app/framework_commands.hpp"
#include "base/runtime.hpp"
#include "app/setup.hpp"
#include "settings/settings.hpp"
#include "text/snippets.hpp"
#include "dictation/voice_activity.hpp"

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
struct SettingsPeersOfThisBuild final : fenlo::settings::HistoryRetention,
                                        fenlo::settings::MeetingOverlay,
                                        fenlo::settings::MeetingFlags,
                                        fenlo::settings::Tray,
                                        fenlo::settings::DictationHotkey,
                                        fenlo::settings::EventEmitter,
                                        fenlo::snippets::HistoryAccount {
  fenlo::commands::CommandState& state;
  fenlo::settings::VoiceActivity& voice_activity;
  fenlo::win_hotkey::CtrlWinHook* ctrl_win = nullptr;  // none without a display
  fenlo::desktop::AppPtr app;
  SettingsPeersOfThisBuild(fenlo::commands::CommandState& s, fenlo::settings::VoiceActivity& vad)
      : state(s), voice_activity(vad) {}

  fenlo::history::HistoryStore* history = nullptr;
  void prune_history(std::optional<std::uint32_t> days) override {
    if (history) history->prune_history(days);
  }
  void hide_meeting_overlay() override {}
  void clear_meeting_prompt_dismissed() override { state.meeting_prompt_dismissed = false; }
  bool meeting_recording_in_progress() override { return false; }
  void refresh_tray() override {}
  void start_ctrl_win_hook() override {
    if (ctrl_win) ctrl_win->start_ctrl_win_hook();
  }
  void stop_ctrl_win_hook() override {
    if (ctrl_win) ctrl_win->stop_ctrl_win_hook();
  }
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

  fenlo::settings::SettingsPeers refs() { return {voice_activity, *this, *this, *this, *this, *this, *this}; }
};

// Where Ctrl+Win chords go until the dictation controller is in this build.
// The chord's listener: the dictation controller once it is built (at setup).
struct ChordsOfThisBuild final : fenlo::win_hotkey::ChordListener {
  std::atomic<fenlo::dictation::DictationController*> controller{nullptr};
  void on_chord_pressed() override {
    if (auto c = controller.load()) c->on_ctrl_win_pressed();
  }
  void on_chord_released() override {
    if (auto c = controller.load()) c->on_ctrl_win_released();
  }
  void on_chord_cancelled() override {
    if (auto c = controller.load()) c->on_ctrl_win_cancel();
  }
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

// The `main` webview as the microphone grant sees it.
class WindowMicrophone final : public fenlo::platform::WebviewMicrophone {
 public:
  WindowMicrophone(fenlo::desktop::AppPtr app, fenlo::desktop::WindowPtr window)
      : app_(std::move(app)), window_(std::move(window)) {}
  fenlo::Result<std::string> current_url() override { return window_->url(); }
  fenlo::Result<void> post_to_webview(std::function<void()> task) override {
    if (!app_->post_to_main(std::move(task))) return fenlo::fail("The event loop has ended");
    return {};
  }
  fenlo::Result<void> allow_microphone(const std::string&, std::function<void(fenlo::Result<void>)> done) override {
    // The layer grants only pages of the app's own origin, whatever origin is asked for.
    auto granted = window_->grant_microphone(true);
    if (done) done(granted);
    return {};
  }

 private:
  fenlo::desktop::AppPtr app_;
  fenlo::desktop::WindowPtr window_;
};

// A window as the on-screen fit sees it: physical pixels of the monitor it is on.
class ScreenWindowOf final : public fenlo::platform::ScreenWindow {
 public:
  ScreenWindowOf(fenlo::desktop::WindowPtr window, fenlo::dictation::MonitorSource& monitors)
      : window_(std::move(window)), monitors_(monitors) {}
  std::optional<fenlo::platform::ScreenRect> current_monitor() override {
    auto m = monitors_.monitor_of(*window_);
    if (!m) return std::nullopt;
    scale_ = m->scale_factor > 0 ? m->scale_factor : 1;
    return fenlo::platform::ScreenRect{static_cast<std::int32_t>(m->x), static_cast<std::int32_t>(m->y),
                                       static_cast<std::uint32_t>(m->width), static_cast<std::uint32_t>(m->height)};
  }
  std::optional<fenlo::platform::ScreenSize> outer_size() override { return inner_size(); }
  std::optional<fenlo::platform::ScreenSize> inner_size() override {
    auto size = window_->size();
    if (!size) return std::nullopt;
    return fenlo::platform::ScreenSize{static_cast<std::uint32_t>(size->width * scale_),
                                       static_cast<std::uint32_t>(size->height * scale_)};
  }
  bool set_inner_size(fenlo::platform::ScreenSize size) override {
    return window_->set_size({size.width / scale_, size.height / scale_}).has_value();
  }
  bool set_position(std::int32_t x, std::int32_t y) override {
    return window_->set_position({x / scale_, y / scale_}).has_value();
  }

 private:
  fenlo::desktop::WindowPtr window_;
  fenlo::dictation::MonitorSource& monitors_;
  double scale_ = 1;
};

// The log plugin: records of the configured level to standard error and to a rotating file in
// the data folder.
fenlo::Result<void> register_log_plugin(const std::filesystem::path& data,
                                        const fenlo::setup::LogPluginSettings& settings) {
  try {
    std::filesystem::create_directories(data / "logs");
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((data / "logs" / "fenlo.log").string(),
                                                                       settings.max_file_size, settings.kept_files);
    fenlo::logging::set_sinks({std::make_shared<spdlog::sinks::stderr_color_sink_mt>(), file});
    fenlo::logging::set_level(settings.level);
    return {};
  } catch (const std::exception& e) {
    return fenlo::fail(e.what());
  }
}

// The operating-system layer on the X display; none without a display (the window could not
// open either, and start-up reports that).
std::unique_ptr<fenlo::platform::linux_x11::LinuxPlatform> open_platform() {
  auto opened = fenlo::platform::linux_x11::LinuxPlatform::open();
  if (!opened) {
    fenlo::logger("fenlo_lib")->warn("platform layer unavailable: {}", opened.error());
    return nullptr;
  }
  return std::move(*opened);
}

}  // namespace

int main(int argc, char** argv) {
  auto shared_clock = std::make_shared<fenlo::SystemClock>();
  fenlo::SystemClock& clock = *shared_clock;
  fenlo::WindowState state;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ec;
  std::filesystem::path data = data_folder();
  fenlo::DiagnosticLog diagnostic(fenlo::persist::default_data_folder(), clock);  // nothing without HOME
  // Panics of every kind go to crash.log: exceptions at thread roots (the runtime's), whatever
  // reaches std::terminate, and fatal signals.
  fenlo::install_terminate_handler(&diagnostic);
  fenlo::FatalSignalReporter fatal_signals(diagnostic);
  fenlo::ThreadSignalStack main_signal_stack;  // the GTK main thread: our callbacks and GLib's run here

  // Everything below lives until main returns, after the runtime's tasks and the event loop have
  // ended; declared in dependency order, so it is torn down in reverse.
  auto platform = open_platform();
  fenlo::NoForeground no_foreground;
  std::optional<fenlo::PlatformForeground> platform_foreground;
  if (platform) {
    platform_foreground.emplace(*platform, [p = platform.get()](fenlo::platform::NativeWindow window) {
      return p->activate_window(window);
    });
  }
  fenlo::ForegroundControl& foreground =
      platform_foreground ? static_cast<fenlo::ForegroundControl&>(*platform_foreground) : no_foreground;
  // The sound server is reached on first use, so a machine without one still starts.
  auto audio_host = std::make_shared<fenlo::platform::pulse::PulseAudioHost>();
  fenlo::audio::AudioRecorder recorder(audio_host, shared_clock, fenlo::audio::diagnostic_sink(diagnostic));
  fenlo::dictation::VoiceActivityDetector voice_activity;
  // The speech-to-text service of dictation (a loopback fake when the test-only variable says so).
  const fenlo::elevenlabs::ScribeEndpoint stt_endpoint = fenlo::elevenlabs::ScribeEndpoint::from_environment();
  // Hold-to-talk on Ctrl+Win, on the X11 key watch.
  ChordsOfThisBuild chords;
  std::optional<fenlo::win_hotkey::CtrlWinHook> ctrl_win_hook;
  if (platform) ctrl_win_hook.emplace(fenlo::platform::linux_x11::x11_key_sources(*platform), *platform, chords);

  fenlo::persist::FileWriter writer;
  fenlo::settings::SettingsStore settings_store(data / "settings.json", writer, clock,
                                                [p = platform.get()] {
                                                  if (!p) return std::vector<std::string>{};
                                                  return fenlo::platform::get_preferred_ui_languages(*p);
                                                });
  fenlo::commands::CommandState command_state;
  SettingsPeersOfThisBuild peers(command_state, voice_activity);
  peers.ctrl_win = ctrl_win_hook ? &*ctrl_win_hook : nullptr;
  fenlo::settings::SettingsCommands settings_commands(settings_store, peers.refs());
  fenlo::dictation::apply_saved_vad_settings(settings_store, voice_activity);
  // Dictation history per account: the sign-in switches it, snippets read its account, the
  // retention setting prunes it.
  fenlo::snippets::Snippets* snippets_of_app = nullptr;
  fenlo::history::HistoryStore history({.writer = writer,
                                        .clock = clock,
                                        .settings = &settings_store,
                                        .data_folder = [data] { return std::optional<std::filesystem::path>(data); },
                                        .clear_snippet_cache = [&snippets_of_app](const std::optional<std::string>& key) {
                                          if (snippets_of_app) snippets_of_app->clear_snippet_cache(key);
                                        }});
  peers.history = &history;
  fenlo::snippets::Snippets snippets(settings_store, history);
  snippets_of_app = &snippets;

  MainThreadOfTheApp main_thread;
  // What pages copy goes through the same clipboard rules as dictation's writes.
  std::optional<fenlo::platform::SystemClipboard> page_clipboard;
  if (platform) page_clipboard.emplace(*platform, clock);
  fenlo::Runtime runtime(&diagnostic, &main_thread, clock);
  fenlo::commands::Dispatcher dispatcher(nullptr, [&runtime](std::function<void()> task) {
    runtime.spawn(std::move(task));
  });

  fenlo::ApiConnection api_connection;
  fenlo::ApiProxy api_proxy(api_connection);
  fenlo::ApiServices api{api_connection, api_proxy, history, foreground};

  fenlo::Startup startup{.state = state, .foreground = foreground};
  startup.sign_in_scheme = fenlo::sign_in_scheme_handler([&startup] { return startup.app; }, foreground,
                                                         std::make_shared<fenlo::SystemClock>());
  startup.args = args;
  startup.cwd = std::filesystem::current_path(ec).string();
  startup.instance_socket = fenlo::desktop::default_instance_socket("fenlo");
  startup.build_app_context = build_app_context;
  startup.diagnostic_log = [&diagnostic](std::string_view line) { diagnostic.append_diagnostic_log(line); };
  startup.backend = [&data](fenlo::desktop::AppSpec decl, fenlo::desktop::AppConfig config) {
    return fenlo::desktop::gtk::build(std::move(decl), std::move(config), {.data_dir = data, .developer_tools = false});
  };
  const fenlo::framework::FrameworkServices framework{
      .app = [&startup] { return startup.app; },
      .clipboard = page_clipboard ? &*page_clipboard : nullptr,
      .version = std::string(fenlo::config::kVersionText),
      .run_blocking = [&runtime](std::function<void()> task) { runtime.spawn_blocking(std::move(task)); },
  };
  startup.dispatch = [&dispatcher, &framework](fenlo::desktop::InvokeRequest& request) {
    return fenlo::framework::dispatch_framework_command(framework, request) || dispatcher.dispatch_command(request);
  };
  // The end of start-up as people see it; the start-up benchmark waits for this line.
  startup.on_page_load = [announced = false](fenlo::desktop::Window& window, fenlo::desktop::PageLoad kind,
                                             const std::string&) mutable {
    if (announced || kind != fenlo::desktop::PageLoad::Finished || window.label() != "main") return;
    announced = true;
    std::printf("fenlo: main page ready\n");
    std::fflush(stdout);
  };
  fenlo::platform::gtk::GtkMonitors monitors;
  std::unique_ptr<fenlo::dictation::DictationOverlay> dictation_overlay;
  // Dictation: built at setup, once the application handle exists; ends after the runtime.
  fenlo::shell::RestartReservation restart_reservation;
  fenlo::dictation::NoTray dictation_tray;
  std::unique_ptr<fenlo::dictation::DictationApp> dictation;
  startup.on_shortcut = [&dictation](const std::string& accelerator, fenlo::desktop::ShortcutState state) {
    if (!dictation) return;
    dictation->controller().on_dictation_shortcut(accelerator, state == fenlo::desktop::ShortcutState::Pressed
                                                                   ? fenlo::dictation::KeyState::Pressed
                                                                   : fenlo::dictation::KeyState::Released);
  };
  startup.setup = [&](fenlo::desktop::App& app) -> fenlo::Result<void> {
    peers.app = startup.app;
    main_thread.attach(startup.app);
    dispatcher.set_app(startup.app);
    dictation_overlay = std::make_unique<fenlo::dictation::DictationOverlay>(app, state, monitors);
    if (platform) {
      dictation = std::make_unique<fenlo::dictation::DictationApp>(fenlo::dictation::DictationAppParts{
          .app = app,
          .runtime = runtime,
          .clock = clock,
          .platform = *platform,
          .recorder = recorder,
          .voice_activity = voice_activity,
          .settings = settings_store,
          .api = api_connection,
          .snippets = snippets,
          .history = history,
          .overlay = *dictation_overlay,
          .tray = dictation_tray,
          .restart = restart_reservation,
          .connectivity_online = command_state.connectivity_online,
          .diagnostic_log = &diagnostic,
          .scribe_endpoint = stt_endpoint,
      });
      chords.controller.store(&dictation->controller());
    }
    fenlo::commands::bind_modules(dispatcher, {.state = &command_state,
                                               .windows = startup.windows.get(),
                                               .diagnostic_log = &diagnostic,
                                               .platform = platform.get(),
                                               .audio_host = audio_host.get(),
                                               .settings_store = &settings_store,
                                               .settings = &settings_commands,
                                               .snippets = &snippets,
                                               .api = &api,
                                               .history = &history,
                                               .dictation = dictation ? &dictation->commands() : nullptr,
                                               .dictation_context = dictation ? &dictation->context_records() : nullptr});

    fenlo::setup::SetupSteps steps;
    steps.version = fenlo::config::kVersionText;
    steps.append_diagnostic_log = [&](std::string_view line) { diagnostic.append_diagnostic_log(line); };
    steps.register_log_plugin = [&](const fenlo::setup::LogPluginSettings& s) { return register_log_plugin(data, s); };
    steps.hide_main_window = [&app] {
      if (auto main = app.get_window("main")) (void)main->hide();
    };
    steps.minimize_main_window = [&app] {
      if (auto main = app.get_window("main")) (void)main->minimize();
    };
    steps.hide_main_window_to_tray = [&] { fenlo::hide_main_window_to_tray(*startup.windows); };
    steps.ensure_dictation_overlay = [&] { dictation_overlay->ensure_dictation_overlay(); };
    steps.read_hotkey_setting = [&] { return settings_store.snapshot().hotkey; };
    steps.start_ctrl_win_hook = [&] { peers.start_ctrl_win_hook(); };
    steps.is_valid_accelerator = [](std::string_view a) { return fenlo::desktop::parse_accelerator(a).has_value(); };
    steps.register_global_shortcut = [&app](std::string_view a) { return app.shortcuts().register_shortcut(a); };
    steps.register_deep_link_schemes = [&]() -> fenlo::Result<void> {
      const char* xdg = std::getenv("XDG_DATA_HOME");
      std::filesystem::path apps = (xdg && *xdg) ? std::filesystem::path(xdg)
                                                 : data.parent_path() / ".local" / "share";
      std::error_code exe_error;
      auto exe = std::filesystem::read_symlink("/proc/self/exe", exe_error);
      return fenlo::desktop::register_url_scheme_handler("fenlo", {std::string(fenlo::kSignInScheme)}, exe.string(),
                                                          (apps / "applications").string());
    };
    steps.main_webview = [&]() -> std::shared_ptr<fenlo::platform::WebviewMicrophone> {
      auto main = app.get_window("main");
      return main ? std::make_shared<WindowMicrophone>(startup.app, main) : nullptr;
    };
    steps.main_screen_window = [&]() -> std::unique_ptr<fenlo::platform::ScreenWindow> {
      auto main = app.get_window("main");
      return main ? std::make_unique<ScreenWindowOf>(main, monitors) : nullptr;
    };
    steps.subscribe_deep_links = [&] { fenlo::subscribe_auth_deep_links(startup.app, foreground); };
    steps.runtime = runtime.executor();
    steps.read_history_retention_days = [&settings_store] { return settings_store.snapshot().history_retention_days; };
    steps.prune_history = [&history](std::optional<std::uint32_t> days) { history.prune_history(days); };
    if (auto r = fenlo::setup::setup_app(steps); !r) return r;
    std::printf("fenlo: main window shown\n");
    std::fflush(stdout);
    return {};
  };

  int code = fenlo::run(startup);
  // No key may start a task once the runtime is going down.
  if (ctrl_win_hook) ctrl_win_hook->stop_ctrl_win_hook();
  chords.controller.store(nullptr);
  runtime.shutdown(std::chrono::seconds(5));
  startup.instance.reset();
  fenlo::install_terminate_handler(nullptr);
  if (startup.restart_requested) {
    execv("/proc/self/exe", argv);
    std::perror("fenlo: restart failed");
  }
  return code;
}
