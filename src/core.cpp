#include "core.hpp"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "api/module.hpp"
#include "app/module.hpp"
#include "apps/module.hpp"
#include "audio/module.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/state_files.hpp"
#include "config/app_config.hpp"
#include "dictation/module.hpp"
#include "history/module.hpp"
#include "hotkey/module.hpp"
#include "meeting/capture/module.hpp"
#include "meeting/detection/module.hpp"
#include "meeting/module.hpp"
#include "meeting/recording/live_module.hpp"
#include "meeting/recording/live_setup.hpp"
#include "meeting/recording/module.hpp"
#include "platform/processes.hpp"
#include "settings/module.hpp"
#include "text/module.hpp"
#include "tray/module.hpp"

namespace fenlo {
namespace {

std::vector<std::string> preferred_languages(platform::Platform* platform) {
  if (!platform) return {};
  return platform::get_preferred_ui_languages(*platform);
}

// Meeting detection without a window list or consent store: nothing on screen, store unreadable.
class NoWindows final : public platform::WindowList {
 public:
  std::vector<platform::RawWindow> raw_windows() override { return {}; }
  std::optional<platform::ExecutableStem> application_stem(std::string_view) override { return std::nullopt; }
  std::optional<std::string> own_executable_path() override { return std::nullopt; }
};
class NoConsentStore final : public platform::ConsentStore {
 public:
  std::optional<std::vector<platform::ConsentEntry>> microphone_entries() override { return std::nullopt; }
};

}  // namespace

// Every feature, declared in dependency order: each is built from those above it, and torn down
// in the reverse order.
struct Core::Parts {
  explicit Parts(Backends& b)
      : runtime(b.diagnostic_log, b.app.get(), *b.clock),
        dispatcher(b.app, runtime),
        settings_store(b.data_folder / "settings.json", writer, *b.clock,
                       [p = b.platform] { return preferred_languages(p); }),
        settings(settings_store, b.app),
        audio(b.audio_host, b.audio_clock ? b.audio_clock : b.clock,
              b.diagnostic_log ? audio::diagnostic_sink(*b.diagnostic_log) : audio::DiagnosticSink{}),
        meeting(settings_store, b.app),
        recording({.data_folder = b.data_folder,
                   .writer = writer,
                   .clock = *b.clock,
                   .platform = b.platform,
                   .start_peers = [this, &b](meeting::recording::Module& m) { return recording_start_peers(b, m); }}),
        live([this]() -> cloud_websocket::DictationStream* {
          return dictation.app() ? &dictation.app()->stream() : nullptr;
        }),
        history({.writer = writer,
                 .clock = *b.clock,
                 .settings = &settings_store,
                 .data_folder = [data = b.data_folder] { return std::optional<std::filesystem::path>(data); },
                 .clear_snippet_cache = [this](const std::optional<std::string>& key) {
                   snippets.snippets().clear_snippet_cache(key);
                 }},
                b.app, runtime.executor()),
        snippets(settings_store, history.store()),
        api(b.app, history.store(), b.foreground, b.endpoints.test_service_origin),
        tray({.app = b.app,
              .window_state = b.window_state,
              .foreground = b.foreground,
              .runtime = runtime,
              .clock = *b.clock,
              .settings = settings_store,
              .history = history.store(),
              .platform = b.platform,
              .audio_host = b.audio_host.get(),
              .set_meeting_mic = [mic = capture.state().mic_name](
                                     std::optional<std::string> device) { mic->set(std::move(device)); },
              .data_folder = b.data_folder}),
        dictation({.app = b.app,
                   .runtime = runtime,
                   .clock = *b.clock,
                   .platform = b.platform,
                   .recorder = audio.recorder(),
                   .settings = settings_store,
                   .api = api.connection(),
                   .snippets = snippets.snippets(),
                   .history = history.store(),
                   .window_state = b.window_state,
                   .tray = &tray.dictation_display(),
                   .diagnostic_log = b.diagnostic_log,
                   .scribe_endpoint = b.endpoints.scribe,
                   .focused_text = b.focused_text,
                   .meetings = &recording.slot()}),
        hotkey(settings_store, b.app, b.platform, b.key_source, dictation.chords(), b.diagnostic_log),
        applications(b.platform ? std::optional<platform::Applications>(std::in_place, *b.platform) : std::nullopt),
        detection(detection_peers(b)),
        apps({.runtime = runtime,
              .windows = b.window_list ? *b.window_list : static_cast<platform::WindowList&>(no_windows),
              .applications = applications ? &*applications : nullptr,
              .icons = b.icon_source,
              .profile_folder = [folder = b.profile_folder] { return folder; },
              .local_app_data = [folder = b.local_app_data] { return folder; }}),
        app({.app = b.app,
             .window_state = b.window_state,
             .foreground = b.foreground,
             .runtime = runtime,
             .clock = *b.clock,
             .platform = b.platform,
             .diagnostic_log = b.diagnostic_log,
             .framework_version = std::string(config::kVersionText),
             .register_deep_link_schemes = b.register_deep_link_schemes}) {}

  persist::FileWriter writer;
  Runtime runtime;
  commands::Dispatcher dispatcher;
  settings::SettingsStore settings_store;
  settings::Module settings;
  audio::Module audio;
  meeting::Module meeting;
  meeting::capture::Module capture;
  meeting::recording::Module recording;
  meeting::recording::LiveModule live;
  history::Module history;
  snippets::Module snippets;
  api::Module api;
  tray::Module tray;
  dictation::Module dictation;
  win_hotkey::Module hotkey;
  NoWindows no_windows;
  NoConsentStore no_consent_store;
  std::optional<platform::Applications> applications;
  detection::Module detection;
  apps::Module apps;
  app::Module app;

  // The start reaches the dictation and the API through hooks: they are built after it.
  std::unique_ptr<meeting::StartPeers> recording_start_peers(Backends& b, meeting::recording::Module& m) {
    auto peers = std::unique_ptr<meeting::StartPeers>(new meeting::StartPeers{
        .app = b.app,
        .runtime = runtime,
        .clock = *b.clock,
        .slot = m.slot(),
        .store = m.store(),
        .live_sessions = m.live_sessions(),
        .active_capture = m.active_capture(),
        .settings = settings_store,
        .api = api.connection(),
        .account_change = b.window_state.account_change_owner,
        .capture_state = capture.state(),
        .detection_recording_active = meeting.detection_recording_active(),
        .meeting_prompt_dismissed = meeting.meeting_prompt_dismissed(),
    });
    auto live_feed = std::make_shared<meeting::live::LiveFeedContext>(meeting::live::LiveFeedContext{
        .runtime = &runtime, .clock = b.clock.get(), .store = &m.store(), .slot = &m.live_sessions()});
    live_feed->shutdown = live.shutdown_token();
    live_feed->checkpoint_failed = [](const meeting::LiveSession& live) {
      return live.capture && live.capture->checkpoint_failed.load();
    };
    live_feed->transcript = [this]() -> cloud_websocket::LiveTranscript* {
      return dictation.app() ? &dictation.app()->stream().transcript() : nullptr;
    };
    live_feed->emit_to_all = [app = b.app](std::string_view event, const nlohmann::ordered_json& payload) {
      if (app) (void)app->emit(event, payload);
    };
    live_feed->set_meeting_owned = [this] {
      if (dictation.app()) dictation.app()->stream().set_meeting_owned();
    };
    auto live_setup = std::make_shared<meeting::LiveSetupPeers>(meeting::LiveSetupPeers{
        .ctx = *live_feed,
        .api = api.connection(),
        .folder_lock = m.folder_lock(),
        .diarization = {.clock = b.clock, .diagnostic_log = b.diagnostic_log},
    });
    peers->set_up_live_session = [live_setup](std::string_view session_id, const meeting::MeetingRecordingStartArgs& args,
                                              std::string language, std::shared_ptr<meeting::CaptureStats> stats) {
      return meeting::set_up_live_session(*live_setup, session_id, args, std::move(language), std::move(stats));
    };
    peers->run_transcript_state_emitter = [this, live_feed](std::string_view session_id,
                                                            std::shared_ptr<std::atomic<bool>> stop) {
      runtime.spawn(meeting::live::run_transcript_state_emitter(*live_feed, std::string(session_id), std::move(stop)));
    };
    peers->capture_env = [host = b.audio_host, clock = b.clock, log = b.diagnostic_log, live_feed] {
      return meeting::CaptureEnv{.host = host, .clock = clock, .diagnostic_log = log, .live_feed = live_feed};
    };
    peers->block_recording_during_restart = [this](desktop::App& app) {
      return dictation.restart().block_recording_during_restart(app);
    };
    peers->is_dictation_active = [this] {
      auto* app = dictation.app();
      return app && app->records().manager.is_dictation_active();
    };
    peers->is_transcription_stream_active = [this] { return dictation.app() && dictation.app()->stream().is_active(); };
    peers->reset_dictation_stream = [this] {
      if (dictation.app()) dictation.app()->stream().reset_dictation_stream();
    };
    peers->reset_transcript_buffers = [this] {
      if (dictation.app()) dictation.app()->stream().reset_transcript_buffers();
    };
    peers->find_tray_meeting = [this](std::string_view id) -> std::optional<meeting::CalendarMeeting> {
      auto slot = tray.tray().meetings().find_tray_meeting(id);
      if (!slot) return std::nullopt;
      return meeting::CalendarMeeting{.start_ms = slot->start_ms, .end_ms = slot->end_ms};
    };
    peers->refresh_tray = [this] { tray.tray().refresh_tray(); };
    // Until the safeguards, overlay and meeting view are in this build, the start's
    // calls to them do nothing.
    return peers;
  }

  detection::Peers detection_peers(Backends& b) {
    detection::Peers peers{
        .windows = b.window_list ? *b.window_list : static_cast<platform::WindowList&>(no_windows),
        .consent_store = b.consent_store ? *b.consent_store : static_cast<platform::ConsentStore&>(no_consent_store),
        .applications = applications ? &*applications : nullptr,
        .clock = b.detection_clock ? *b.detection_clock : *b.clock,
        .meeting_prompt_flag = meeting.meeting_prompt_dismissed(),
        .own_pid = static_cast<std::uint32_t>(getpid()),
        .diagnostic_log = b.diagnostic_log,
    };
    peers.ignored_meeting_apps = [this] { return settings_store.snapshot().ignored_meeting_apps; };
    peers.show_meeting_prompt = [this] { return settings_store.snapshot().show_meeting_prompt; };
    peers.is_dictation_active = [this] {
      auto* app = dictation.app();
      return app && app->records().manager.is_dictation_active();
    };
    peers.has_session_token = [this] { return api.connection().has_session_token(); };
    peers.detection_recording_active = [this] { return meeting.detection_recording_active().load(); };
    peers.snapshot_recording_session = [this] {
      auto session = recording.slot().read_recording_session();
      if (!session) return std::optional<detection::RecordedSession>();
      return std::optional<detection::RecordedSession>(
          detection::RecordedSession{.title = session->title, .meeting_url = session->meeting_url});
    };
    // Seam until the meeting overlay window is in this build: the prompt has nowhere to show.
    peers.show_meeting_overlay = [] {};
    peers.emit_to_all = [app = b.app](std::string_view event, const nlohmann::json& payload) {
      if (app) (void)app->emit(event, payload);
    };
    return peers;
  }
};

Core::Core(Backends backends) : backends_(std::move(backends)), parts_(std::make_unique<Parts>(backends_)) {
  auto& p = *parts_;
  // The start-up order: the one place it lives. The steps of features not in this build yet are
  // named where they belong.
  modules_ = {
      // No step of their own.
      &p.settings, &p.snippets, &p.audio, &p.meeting, &p.capture, &p.recording, &p.live,
      // (the quiet relaunch of the updates)
      &p.history,  // the application handle for the history's events
      // (the meeting overlay)
      &p.dictation,  // the dictation overlay
      &p.detection,  // the meeting detector, then the microphone monitor
      &p.apps,       // no step of its own
      // (the sleep notifications, the recording prune)
      &p.hotkey,  // the dictation hotkey
      &p.tray,    // the tray icon and its menu
      &p.app,  // the deep-link schemes, then the `main` webview: microphone grant, on-screen fit
      &p.api,  // the deep-link listener
      &p.history.retention_loop(),
  };
  for (auto* module : modules_) module->register_commands(p.dispatcher);
  if (auto* dictation = p.dictation.app()) p.tray.tray().attach_dictation(&dictation->records().manager);
}

Core::~Core() { stop(); }

Result<void> Core::start() {
  auto& b = backends_;
  return setup::setup_app({.version = b.version,
                           .append_diagnostic_log =
                               [log = b.diagnostic_log](std::string_view line) {
                                 if (log) log->append_diagnostic_log(line);
                               },
                           .register_log_plugin = b.register_log_plugin},
                          modules_);
}

void Core::stop() {
  if (stopped_) return;
  stopped_ = true;
  // No key or command may start a task once the runtime is going down.
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) (*it)->stop();
  parts_->runtime.shutdown(std::chrono::seconds(5));
}

bool Core::dispatch_command(desktop::InvokeRequest& request) {
  return parts_->app.dispatch_framework_command(request) || parts_->dispatcher.dispatch_command(request);
}

void Core::on_shortcut(const std::string& accelerator, desktop::ShortcutState state) {
  parts_->dictation.on_dictation_shortcut(
      accelerator,
      state == desktop::ShortcutState::Pressed ? dictation::KeyState::Pressed : dictation::KeyState::Released);
}

commands::Dispatcher& Core::dispatcher() { return parts_->dispatcher; }
Runtime& Core::runtime() { return parts_->runtime; }
settings::SettingsStore& Core::settings() { return parts_->settings_store; }
history::HistoryStore& Core::history() { return parts_->history.store(); }
snippets::Snippets& Core::snippets() { return parts_->snippets.snippets(); }
ApiConnection& Core::api() { return parts_->api.connection(); }
audio::AudioRecorder& Core::recorder() { return parts_->audio.recorder(); }
dictation::DictationApp* Core::dictation() { return parts_->dictation.app(); }
win_hotkey::CtrlWinHook* Core::ctrl_win_hook() { return parts_->hotkey.ctrl_win_hook(); }
dictation::Module& Core::dictation_module() { return parts_->dictation; }
meeting::Module& Core::meeting() { return parts_->meeting; }
meeting::recording::Module& Core::recording() { return parts_->recording; }
detection::Module& Core::detection() { return parts_->detection; }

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
