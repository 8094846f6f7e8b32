#include "core.hpp"

#include <cstdio>
#include <stdexcept>

#include "api/commands.hpp"
#include "app/framework_commands.hpp"
#include "audio/recorder.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/state_files.hpp"
#include "command_bodies.hpp"
#include "config/app_config.hpp"
#include "desktop/accelerator.hpp"
#include "dictation/app.hpp"
#include "dictation/voice_activity.hpp"
#include "history/store.hpp"
#include "platform/clipboard.hpp"
#include "platform/processes.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"
#include "text/snippets.hpp"

namespace fenlo {
namespace {

// Peers of the settings commands whose modules are not in this build yet: each does nothing
// beyond what the application itself can do.
struct SettingsPeersOfThisBuild final : settings::HistoryRetention,
                                        settings::MeetingOverlay,
                                        settings::MeetingFlags,
                                        settings::Tray,
                                        settings::DictationHotkey,
                                        settings::EventEmitter {
  SettingsPeersOfThisBuild(commands::CommandState& s, settings::VoiceActivity& vad, history::HistoryStore& h,
                           desktop::AppPtr a)
      : state(s), voice_activity(vad), history(h), app(std::move(a)) {}
  commands::CommandState& state;
  settings::VoiceActivity& voice_activity;
  history::HistoryStore& history;
  desktop::AppPtr app;
  win_hotkey::CtrlWinHook* ctrl_win = nullptr;

  void prune_history(std::optional<std::uint32_t> days) override { history.prune_history(days); }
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
  Result<void> parse_accelerator(std::string_view accelerator) override {
    auto parsed = desktop::parse_accelerator(accelerator);
    if (!parsed) return fail(parsed.error());
    return {};
  }
  Result<void> register_accelerator(std::string_view accelerator) override {
    return app->shortcuts().register_shortcut(accelerator);
  }
  Result<void> unregister_accelerator(std::string_view accelerator) override {
    return app->shortcuts().unregister_shortcut(accelerator);
  }
  void emit_to_all(std::string_view event, std::string payload_json) override {
    (void)app->emit(event, desktop::json::parse(payload_json, nullptr, false));
  }
  settings::SettingsPeers refs() { return {voice_activity, *this, *this, *this, *this, *this, *this}; }
};

// The chord's listener: the dictation controller, when there is one.
struct Chords final : win_hotkey::ChordListener {
  dictation::DictationController* controller = nullptr;
  void on_chord_pressed() override {
    if (controller) controller->on_ctrl_win_pressed();
  }
  void on_chord_released() override {
    if (controller) controller->on_ctrl_win_released();
  }
  void on_chord_cancelled() override {
    if (controller) controller->on_ctrl_win_cancel();
  }
};

// The `main` webview as the microphone grant sees it.
class WindowMicrophone final : public platform::WebviewMicrophone {
 public:
  WindowMicrophone(desktop::AppPtr app, desktop::WindowPtr window) : app_(std::move(app)), window_(std::move(window)) {}
  Result<std::string> current_url() override { return window_->url(); }
  Result<void> post_to_webview(std::function<void()> task) override {
    if (!app_->post_to_main(std::move(task))) return fail("The event loop has ended");
    return {};
  }
  Result<void> allow_microphone(const std::string&, std::function<void(Result<void>)> done) override {
    // The layer grants only pages of the app's own origin, whatever origin is asked for.
    auto granted = window_->grant_microphone(true);
    if (done) done(granted);
    return {};
  }

 private:
  desktop::AppPtr app_;
  desktop::WindowPtr window_;
};

// A window as the on-screen fit sees it: physical pixels of the monitor it is on.
class ScreenWindowOf final : public platform::ScreenWindow {
 public:
  ScreenWindowOf(desktop::WindowPtr window, dictation::MonitorSource& monitors)
      : window_(std::move(window)), monitors_(monitors) {}
  std::optional<platform::ScreenRect> current_monitor() override {
    auto m = monitors_.monitor_of(*window_);
    if (!m) return std::nullopt;
    scale_ = m->scale_factor > 0 ? m->scale_factor : 1;
    return platform::ScreenRect{static_cast<std::int32_t>(m->x), static_cast<std::int32_t>(m->y),
                                static_cast<std::uint32_t>(m->width), static_cast<std::uint32_t>(m->height)};
  }
  std::optional<platform::ScreenSize> outer_size() override { return inner_size(); }
  std::optional<platform::ScreenSize> inner_size() override {
    auto size = window_->size();
    if (!size) return std::nullopt;
    return platform::ScreenSize{static_cast<std::uint32_t>(size->width * scale_),
                                static_cast<std::uint32_t>(size->height * scale_)};
  }
  bool set_inner_size(platform::ScreenSize size) override {
    return window_->set_size({size.width / scale_, size.height / scale_}).has_value();
  }
  bool set_position(std::int32_t x, std::int32_t y) override {
    return window_->set_position({x / scale_, y / scale_}).has_value();
  }

 private:
  desktop::WindowPtr window_;
  dictation::MonitorSource& monitors_;
  double scale_ = 1;
};

std::vector<std::string> preferred_languages(platform::Platform* platform) {
  if (!platform) return {};
  return platform::get_preferred_ui_languages(*platform);
}

}  // namespace

struct Core::Parts {
  explicit Parts(Backends& b)
      : clock(*b.clock),
        runtime(b.diagnostic_log, b.app.get(), clock),
        dispatcher(b.app, [this](std::function<void()> task) { runtime.spawn(std::move(task)); }),
        settings(b.data_folder / "settings.json", writer, clock,
                 [p = b.platform] { return preferred_languages(p); }),
        recorder(b.audio_host, b.audio_clock ? b.audio_clock : b.clock,
                 b.diagnostic_log ? audio::diagnostic_sink(*b.diagnostic_log) : audio::DiagnosticSink{}),
        history({.writer = writer,
                 .clock = clock,
                 .settings = &settings,
                 .data_folder = [data = b.data_folder] { return std::optional<std::filesystem::path>(data); },
                 .clear_snippet_cache = [this](const std::optional<std::string>& key) {
                   snippets.clear_snippet_cache(key);
                 }}),
        snippets(settings, history),
        api_proxy(api_connection),
        api{api_connection, api_proxy, history, b.foreground},
        windows{*b.app, b.window_state, b.foreground},
        overlay(*b.app, b.window_state, b.monitors),
        peers(command_state, voice_activity, history, b.app),
        settings_commands(settings, peers.refs()) {
    dictation::apply_saved_vad_settings(settings, voice_activity);
    if (b.platform) {
      page_clipboard.emplace(*b.platform, clock);
      dictation = std::make_unique<dictation::DictationApp>(dictation::DictationAppParts{
          .app = *b.app,
          .runtime = runtime,
          .clock = clock,
          .platform = *b.platform,
          .recorder = recorder,
          .voice_activity = voice_activity,
          .settings = settings,
          .api = api_connection,
          .snippets = snippets,
          .history = history,
          .overlay = overlay,
          .tray = tray,
          .restart = restart,
          .connectivity_online = command_state.connectivity_online,
          .diagnostic_log = b.diagnostic_log,
          .scribe_endpoint = b.endpoints.scribe,
      });
      chords.controller = &dictation->controller();
      if (b.key_source) {
        ctrl_win.emplace(b.key_source, *b.platform, chords);
        peers.ctrl_win = &*ctrl_win;
      }
    }
    framework = {
        .app = [app = b.app] { return app; },
        .clipboard = page_clipboard ? &*page_clipboard : nullptr,
        .version = std::string(config::kVersionText),
        .run_blocking = [this](std::function<void()> task) { runtime.spawn_blocking(std::move(task)); },
    };
    commands::bind_modules(dispatcher, {.state = &command_state,
                                        .windows = &windows,
                                        .diagnostic_log = b.diagnostic_log,
                                        .platform = b.platform,
                                        .audio_host = b.audio_host.get(),
                                        .settings_store = &settings,
                                        .settings = &settings_commands,
                                        .snippets = &snippets,
                                        .api = &api,
                                        .history = &history,
                                        .dictation = dictation ? &dictation->commands() : nullptr,
                                        .dictation_context = dictation ? &dictation->context_records() : nullptr});
  }

  Clock& clock;
  persist::FileWriter writer;
  Runtime runtime;
  commands::Dispatcher dispatcher;
  settings::SettingsStore settings;
  dictation::VoiceActivityDetector voice_activity;
  audio::AudioRecorder recorder;
  commands::CommandState command_state;
  history::HistoryStore history;
  snippets::Snippets snippets;
  ApiConnection api_connection;
  ApiProxy api_proxy;
  ApiServices api;
  WindowContext windows;
  std::optional<platform::SystemClipboard> page_clipboard;
  dictation::DictationOverlay overlay;
  dictation::NoTray tray;
  shell::RestartReservation restart;
  SettingsPeersOfThisBuild peers;
  settings::SettingsCommands settings_commands;
  std::unique_ptr<dictation::DictationApp> dictation;
  Chords chords;
  std::optional<win_hotkey::CtrlWinHook> ctrl_win;
  framework::FrameworkServices framework;
};

Core::Core(Backends backends) : backends_(std::move(backends)), parts_(std::make_unique<Parts>(backends_)) {}

Core::~Core() {
  stop();
  // The dictation's own threads read the parts below it.
  parts_->dictation.reset();
}

Result<void> Core::start() {
  auto& p = *parts_;
  auto& b = backends_;
  desktop::App& app = *b.app;
  setup::SetupSteps steps;
  steps.version = b.version;
  steps.append_diagnostic_log = [log = b.diagnostic_log](std::string_view line) {
    if (log) log->append_diagnostic_log(line);
  };
  steps.register_log_plugin = b.register_log_plugin;
  steps.hide_main_window = [&app] {
    if (auto main = app.get_window("main")) (void)main->hide();
  };
  steps.minimize_main_window = [&app] {
    if (auto main = app.get_window("main")) (void)main->minimize();
  };
  steps.hide_main_window_to_tray = [&p] { hide_main_window_to_tray(p.windows); };
  steps.ensure_dictation_overlay = [&p] { p.overlay.ensure_dictation_overlay(); };
  steps.read_hotkey_setting = [&p] { return p.settings.snapshot().hotkey; };
  steps.start_ctrl_win_hook = [&p] { p.peers.start_ctrl_win_hook(); };
  steps.is_valid_accelerator = [](std::string_view a) { return desktop::parse_accelerator(a).has_value(); };
  steps.register_global_shortcut = [&app](std::string_view a) { return app.shortcuts().register_shortcut(a); };
  steps.register_deep_link_schemes = b.register_deep_link_schemes;
  steps.main_webview = [&b]() -> std::shared_ptr<platform::WebviewMicrophone> {
    auto main = b.app->get_window("main");
    return main ? std::make_shared<WindowMicrophone>(b.app, main) : nullptr;
  };
  steps.main_screen_window = [&b]() -> std::unique_ptr<platform::ScreenWindow> {
    auto main = b.app->get_window("main");
    return main ? std::make_unique<ScreenWindowOf>(main, b.monitors) : nullptr;
  };
  steps.subscribe_deep_links = [&b] { subscribe_auth_deep_links(b.app, b.foreground); };
  steps.runtime = p.runtime.executor();
  steps.read_history_retention_days = [&p] { return p.settings.snapshot().history_retention_days; };
  steps.prune_history = [&p](std::optional<std::uint32_t> days) { p.history.prune_history(days); };
  return setup::setup_app(steps);
}

void Core::stop() {
  if (stopped_) return;
  stopped_ = true;
  auto& p = *parts_;
  // No key may start a task once the runtime is going down.
  if (p.ctrl_win) p.ctrl_win->stop_ctrl_win_hook();
  p.chords.controller = nullptr;
  p.runtime.shutdown(std::chrono::seconds(5));
}

bool Core::dispatch_command(desktop::InvokeRequest& request) {
  return framework::dispatch_framework_command(parts_->framework, request) ||
         parts_->dispatcher.dispatch_command(request);
}

void Core::on_shortcut(const std::string& accelerator, desktop::ShortcutState state) {
  if (!parts_->dictation || stopped_) return;
  parts_->dictation->controller().on_dictation_shortcut(
      accelerator,
      state == desktop::ShortcutState::Pressed ? dictation::KeyState::Pressed : dictation::KeyState::Released);
}

commands::Dispatcher& Core::dispatcher() { return parts_->dispatcher; }
Runtime& Core::runtime() { return parts_->runtime; }
settings::SettingsStore& Core::settings() { return parts_->settings; }
history::HistoryStore& Core::history() { return parts_->history; }
snippets::Snippets& Core::snippets() { return parts_->snippets; }
ApiConnection& Core::api() { return parts_->api_connection; }
dictation::DictationApp* Core::dictation() { return parts_->dictation.get(); }
audio::AudioRecorder& Core::recorder() { return parts_->recorder; }
win_hotkey::CtrlWinHook* Core::ctrl_win_hook() { return parts_->ctrl_win ? &*parts_->ctrl_win : nullptr; }

desktop::AppConfig app_configuration() {
  auto context = config::build_app_context(config::embedded_asset_set());
  // Start-up turns an exception here into the configuration panic (exit 101).
  if (!context) throw std::runtime_error(context.error());
  desktop::AppConfig config = std::move(context->app);
  config.windows.at(0).visible = false;  // shown at the ready event unless the start is a quiet relaunch
#ifndef NDEBUG
  // Development builds may show an interface built from disk instead of the embedded one.
  if (const char* dir = std::getenv("FENLO_UI_DIR"); dir && *dir) {
    config.assets = std::make_shared<desktop::DirectoryAssets>(dir);
  }
#endif
  return config;
}

void serve_core(Startup& startup, std::optional<Core>& core, std::function<Backends(desktop::AppPtr)> open) {
  std::error_code ec;
  startup.cwd = std::filesystem::current_path(ec).string();
  startup.instance_socket = desktop::default_instance_socket("fenlo");
  startup.build_app_context = app_configuration;
  startup.sign_in_scheme = sign_in_scheme_handler([&startup] { return startup.app; }, startup.foreground,
                                                  std::make_shared<SystemClock>());
  startup.dispatch = [&core](desktop::InvokeRequest& request) { return core && core->dispatch_command(request); };
  startup.on_shortcut = [&core](const std::string& accelerator, desktop::ShortcutState state) {
    if (core) core->on_shortcut(accelerator, state);
  };
  // The end of start-up as people see it; the start-up benchmark waits for this line.
  startup.on_page_load = [announced = false](desktop::Window& window, desktop::PageLoad kind,
                                             const std::string&) mutable {
    if (announced || kind != desktop::PageLoad::Finished || window.label() != "main") return;
    announced = true;
    std::printf("fenlo: main page ready\n");
    std::fflush(stdout);
  };
  startup.setup = [&startup, &core, open = std::move(open)](desktop::App&) -> Result<void> {
    core.emplace(open(startup.app));
    if (auto r = core->start(); !r) return r;
    std::printf("fenlo: main window shown\n");
    std::fflush(stdout);
    return {};
  };
}

}  // namespace fenlo
