/*
 * Builds all features of the program, connects them, and starts and stops them in a fixed order.
 * The Core constructor creates Parts, which owns the features and the hooks between them, then
 * lists their start-up steps in modules_ and registers their commands with the dispatcher. start()
 * hands that list to the app's setup, and stop() walks it backwards before shutting the runtime
 * down. Commands, shortcuts and accessor calls are then passed on to the feature concerned. Many
 * backends are optional, so several hooks first test for a missing part and give a neutral answer.
 */
#include "core.hpp"

#include <unistd.h>

#include "api/module.hpp"
#include "app/main_window.hpp"
#include "app/module.hpp"
#include "app/quit_module.hpp"
#include "apps/module.hpp"
#include "audio/module.hpp"
#include "base/runtime.hpp"
#include "base/state_files.hpp"
#include "config/app_config.hpp"
#include "dictation/module.hpp"
#include "history/module.hpp"
#include "hotkey/module.hpp"
#include "meeting/capture/module.hpp"
#include "detection/module.hpp"
#include "meeting/module.hpp"
#include "meeting/live/module.hpp"
#include "meeting/recording/module.hpp"
#include "platform/processes.hpp"
#include "settings/module.hpp"
#include "stt/module.hpp"
#include "text/module.hpp"
#include "tray/module.hpp"
#include "tray/strings.hpp"
#include "updates/module.hpp"

namespace fenlo {
namespace {

// Without a platform the list is empty, so the settings store can be built in a run that has no
// operating-system layer.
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
// Returns no value rather than an empty list: an empty list would claim that the store was read
// and held no microphone entries.
class NoConsentStore final : public platform::ConsentStore {
 public:
  std::optional<std::vector<platform::ConsentEntry>> microphone_entries() override { return std::nullopt; }
};

}  // namespace

// Every feature in the order it is built (and, in reverse, torn down); each takes what it uses of
// those above it at construction. Where two features use each other, the one above reaches the
// one below through a hook that runs only once the core is running: the history clears the
// snippets' cache, the meeting's settings step hides the recording's overlay, the recording's
// start, stop, upload and safeguards ask the tray, the dictation and the detection, and the quit
// reserves and installs the updates' restart.
struct Core::Parts {
  // Members are initialised in the order of their declarations below, not in the order of this
  // list. A value read here at once, such as history.store() or capture.state(), must belong to a
  // member declared earlier. A member declared later may be named only inside a lambda, which
  // captures `this` and looks the member up when it is called. Moving a declaration can therefore
  // break construction with no change here.
  explicit Parts(Backends& b)
      : runtime(b.diagnostic_log, b.app.get(), *b.clock),
        dispatcher(b.app, runtime),
        settings_store(b.data_folder / "settings.json", writer, *b.clock,
                       [p = b.platform] { return preferred_languages(p); }),
        settings(settings_store, b.app),
        stt(runtime.executor()),
        audio(b.audio_host, b.audio_clock ? b.audio_clock : b.clock,
              b.diagnostic_log ? audio::diagnostic_sink(*b.diagnostic_log) : audio::DiagnosticSink{}),
        history({.writer = writer,
                 .clock = *b.clock,
                 .settings = &settings_store,
                 .data_folder = [data = b.data_folder] { return std::optional<std::filesystem::path>(data); },
                 .clear_snippet_cache = [this](const std::optional<std::string>& key) {
                   // `snippets` is built after the history because it takes history.store(), so
                   // the history can reach it only through this hook.
                   snippets.snippets().clear_snippet_cache(key);
                 }},
                b.app, runtime.executor()),
        snippets(settings_store, history.store()),
        api(b.app, history.store(), b.foreground, b.endpoints.test_service_origin),
        meeting(settings_store, b.app,
                [this] {
                  // The recording may have no overlay, in which case there is nothing to hide.
                  if (auto* overlay = recording.overlay()) overlay->hide_meeting_overlay();
                }),
        live(stt.stream()),
        recording({.data_folder = b.data_folder,
                   .writer = writer,
                   .clock = *b.clock,
                   .platform = b.platform,
                   .meeting = meeting,
                   .capture = capture,
                   .live = live,
                   .stt = stt,
                   .api = api.connection(),
                   .restart = restart,
                   .shared_clock = b.clock,
                   .audio_host = b.audio_host,
                   .diagnostic_log = b.diagnostic_log,
                   .scribe_endpoint = b.endpoints.scribe,
                   .is_dictation_active = [this] { return is_dictation_active(); },
                   .find_tray_meeting = [this](std::string_view id) -> std::optional<meeting::recording::CalendarMeeting> {
                     // Passes on only the start and end of the tray's meeting. An id the tray does
                     // not know gives no value, not a meeting with zero times.
                     auto slot = tray.tray().meetings().find_tray_meeting(id);
                     if (!slot) return std::nullopt;
                     return meeting::recording::CalendarMeeting{.start_ms = slot->start_ms, .end_ms = slot->end_ms};
                   },
                   .refresh_tray = [this] { tray.tray().refresh_tray(); },
                   .account_change = &b.window_state.account_change_owner,
                   .runtime = &runtime,
                   .bring_main_window_forward = meeting::recording::main_window_forward(b.window_state, b.foreground),
                   .app = b.app,
                   .window_state = &b.window_state,
                   .settings = &settings_store,
                   .monitors = meeting::recording::app_monitors(b.app),
                   .find_call_app = [this](const meeting::recording::MeetingRecordingStartArgs& args) {
                     // The detection is built long after the recording, so the three hooks that
                     // use it must not run during construction.
                     return detection.find_detection_app(args.detection_id, args.title, args.meeting_url);
                   },
                   .mic_use_by_app = [this](const settings::MeetingApplication& app) {
                     return detection.get_microphone_use_by_app(app);
                   },
                   .mic_use_state = [this] { return detection.get_microphone_use_state(); },
                   .sleep_notifications = b.sleep_notifications}),
        quit({.app = b.app,
              .window_state = b.window_state,
              .foreground = b.foreground,
              .runtime = runtime,
              .peers = quit_peers(b),
              .session_end = b.session_end}),
        tray({.app = b.app,
              .window_state = b.window_state,
              .foreground = b.foreground,
              .runtime = runtime,
              .clock = *b.clock,
              .settings = settings_store,
              .history = history.store(),
              .platform = b.platform,
              .audio_host = b.audio_host.get(),
              // The meeting item reads "Stop recording" while this slot records.
              .recordings = &recording.slot(),
              .set_meeting_mic = [mic = capture.state().mic_name](
                                     std::optional<std::string> device) { mic->set(std::move(device)); },
              .confirm_quit = [this] { quit.confirm_quit(); },
              .data_folder = b.data_folder}),
        dictation({.app = b.app,
                   .runtime = runtime,
                   .clock = *b.clock,
                   .platform = b.platform,
                   .recorder = audio.recorder(),
                   .stt = stt,
                   .restart = restart,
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
             .register_deep_link_schemes = b.register_deep_link_schemes}),
        updates(updates_parts(b)) {}

  // Declared first because the settings store, the history and the recording all receive it; being
  // first, it is also destroyed last, after everything that may still write through it.
  persist::FileWriter writer;
  // Stands above the features because several take its executor or the runtime itself at
  // construction, and it must outlive them.
  Runtime runtime;
  bridge::Dispatcher dispatcher;
  // The store is a member of its own, apart from the settings module, and is the single source
  // from which later features and hooks read settings.
  settings::SettingsStore settings_store;
  settings::Module settings;
  stt::Module stt;
  // The update restart's reservation, which a dictation's and a recording's start hold.
  app::RestartReservation restart;
  audio::Module audio;
  history::Module history;
  text::Module snippets;
  api::Module api;
  meeting::Module meeting;
  // Default-constructed, so it is absent from the initialiser list, but it must stay above the
  // recording and the tray: the first receives it, and the second copies the mic_name handle out
  // of its state.
  meeting::capture::Module capture;
  meeting::live::LiveModule live;
  meeting::recording::Module recording;
  // Sits above the tray and the updates although its peers use both. quit_peers only creates
  // lambdas that name them, so nothing of either is touched until the quit runs.
  app::QuitModule quit;
  // Needs the recording's slot at once, hence its place below the recording, and gives its display
  // to the dictation, hence its place above that.
  tray::Module tray;
  dictation::Module dictation;
  hotkey::Module hotkey;
  // The fallback objects must be declared before the detection and the apps, which may keep
  // references to them.
  NoWindows no_windows;
  NoConsentStore no_consent_store;
  // Tested while the detection and the apps are being built, and each then gets a plain pointer to
  // the content or null. It must therefore be decided before both and not be reset afterwards.
  std::optional<platform::Applications> applications;
  detection::Module detection;
  apps::Module apps;
  app::Module app;

  // Whether a dictation runs now (none without the operating-system layer).
  bool is_dictation_active() {
    // Asks the manager on each call. With no dictation object the answer is false, so callers need
    // no check of their own.
    auto* app = dictation.app();
    return app && app->records().manager.is_dictation_active();
  }

  // What the quit uses of the meeting rooms, the tray's texts and the updates.
  app::QuitPeers quit_peers(Backends& b) {
    return {
        .texts = [this] { return tray::quit_texts(settings_store); },
        .read_recording_session = [this]() -> std::optional<app::QuitRecordingView> {
          // The test and the snapshot happen under one lock, so the session cannot end between
          // them. The quit gets a small copy and keeps no hold on the slot.
          auto locked = recording.slot().lock();
          if (!locked.has_session()) return std::nullopt;
          auto session = locked.snapshot_recording_session();
          return app::QuitRecordingView{.session_id = session.session_id,
                                        .recording = session.status == meeting::RecordingStatus::Recording};
        },
        .operations_lock_free = [this] { return recording.slot().operation_lock().probe(); },
        .wait_for_operations_lock = [this, clock = b.clock](Clock::Duration limit) -> boost::asio::awaitable<bool> {
          // The permit is local to the coroutine and is destroyed on return. True therefore says
          // that the lock was obtained within the limit, so the running operation had finished,
          // not that the caller now holds it.
          auto permit =
              co_await recording.slot().operation_lock().acquire_async(*clock, limit, runtime.blocking_executor());
          co_return permit.has_value();
        },
        .mark_automatic_upload = [this](const std::string& session_id) {
          return recording.store().mark_automatic_upload(session_id);
        },
        .stop_meeting_recording_session =
            [this](std::string session_id) -> boost::asio::awaitable<app::QuitStopOutcome> {
              // Checked before the first suspension, so a run without stop support gives the quit
              // an error to handle instead of a null dereference. The session id is taken by value
              // because a reference could dangle while the coroutine is suspended.
              auto* stop = recording.stop_peers();
              if (!stop) co_return fail(std::string("stopping a recording is not available in this build"));
              co_return co_await meeting::recording::stop_meeting_recording_session(*stop, std::move(session_id));
            },
        .reserve_restart = [this]() -> Result<void> { return updates.reserve_restart(); },
        .install_app_update = [this]() -> Result<std::optional<std::string>> {
          return updates.updates().install_app_update();
        },
    };
  }

  // Declared last because it takes the quit and the recording directly and its hooks use the
  // dictation, the detection and the tray. It is thus also the first member destroyed, while
  // everything it refers to still exists.
  updates::Module updates;

  // Called while `updates` itself is being initialised, so it may read every other member but not
  // that one. The hooks ask for the state at the moment of the call, which matters because a
  // restart decision depends on what is running then.
  updates::ModuleParts updates_parts(Backends& b) {
    return {
        .app = b.app,
        .window_state = b.window_state,
        .runtime = runtime,
        .clock = *b.clock,
        .restart = restart,
        .quit = quit,
        .recording = recording,
        .feed = b.endpoints.updates,
        .installer = b.installer,
        .data_folder = b.data_folder,
        .platform = b.platform,
        .dictation_idle =
            [this] {
              auto* app = dictation.app();
              // A missing dictation counts as idle, the counterpart of the false that
              // is_dictation_active gives: a feature that is absent cannot hold back a restart.
              return !app || app->records().manager.dictation_state() == dictation::DictationState::Idle;
            },
        .microphone_in_use = [this] { return detection.is_microphone_in_use(); },
        .meeting_starts_within = [this](std::chrono::seconds window) {
          return tray.tray().meetings().meeting_starts_within(window);
        },
        .restart_texts = [this] { return tray::restart_texts(settings_store); },
    };
  }

  // Replaces what the backends left out: no window list becomes no_windows, no consent store
  // becomes no_consent_store, and no separate detection clock means the common one. The settings
  // hooks take a fresh snapshot on each call, so a changed setting applies without rebuilding the
  // detection.
  detection::Peers detection_peers(Backends& b) {
    return {
        .windows = b.window_list ? *b.window_list : static_cast<platform::WindowList&>(no_windows),
        .consent_store = b.consent_store ? *b.consent_store : static_cast<platform::ConsentStore&>(no_consent_store),
        .applications = applications ? &*applications : nullptr,
        .clock = b.detection_clock ? *b.detection_clock : *b.clock,
        .meeting_prompt_flag = meeting.meeting_prompt_dismissed(),
        .own_pid = static_cast<std::uint32_t>(getpid()),
        .diagnostic_log = b.diagnostic_log,
        .ignored_meeting_apps = [this] { return settings_store.snapshot().ignored_meeting_apps; },
        .show_meeting_prompt = [this] { return settings_store.snapshot().show_meeting_prompt; },
        .is_dictation_active = [this] { return is_dictation_active(); },
        .has_session_token = [this] { return api.connection().has_session_token(); },
        .detection_recording_active = [this] { return meeting.detection_recording_active().load(); },
        .snapshot_recording_session = [this] {
          // Both returns spell out the same optional type because a lambda without a declared
          // return type needs them to agree; a bare nullopt in the first would not compile.
          auto session = recording.slot().read_recording_session();
          if (!session) return std::optional<detection::RecordedSession>();
          return std::optional<detection::RecordedSession>(
              detection::RecordedSession{.title = session->title, .meeting_url = session->meeting_url});
        },
        .show_meeting_overlay = [this] {
          // The result is dropped on purpose: the hook has no way to report it, and without an
          // overlay it does nothing.
          if (auto* overlay = recording.overlay()) (void)overlay->show_meeting_overlay();
        },
        .emit_to_all = desktop::emitter_to_all<nlohmann::json>(b.app),
    };
  }
};

// Parts is built from the member backends_, not from the parameter, which the move has emptied and
// which is gone once the constructor returns. Parts takes pointers such as &b.window_state from
// it, so backends_ must be initialised before parts_ and outlive it.
Core::Core(Backends backends) : backends_(std::move(backends)), parts_(std::make_unique<Parts>(backends_)) {
  auto& p = *parts_;
  // The start-up order: the one place it lives. The steps of features not in this build yet are
  // named where they belong.
  modules_ = {
      // No step of their own.
      &p.settings, &p.snippets, &p.audio, &p.meeting, &p.capture, &p.recording, &p.live,
      &p.updates,  // the quiet relaunch
      &p.history,  // the application handle for the history's events
      &p.recording.overlay_step(),  // the meeting overlay
      &p.dictation,  // the dictation overlay
      &p.detection,  // the meeting detector, then the microphone monitor
      &p.apps,       // no step of its own
      &p.recording.sleep_step(),  // the sleep notifications
      &p.recording.prune_step(),  // the recording prune
      &p.hotkey,  // the dictation hotkey
      &p.tray,    // the tray icon and its menu
      &p.app,  // the deep-link schemes, then the `main` webview: microphone grant, on-screen fit
      &p.quit,  // no step of its own: the session-end watch starts at Ready
      &p.api,  // the deep-link listener
      &p.history.retention_loop(),
  };
  // Commands are registered for the whole list before start() runs, so a page opened during
  // start-up finds every handler in place. The list holds plain pointers into parts_ and is usable
  // only as long as that exists.
  for (auto* module : modules_) module->register_commands(p.dispatcher);
  // The tray, built before the dictation it shows, learns of it once both exist.
  if (auto* dictation = p.dictation.app()) p.tray.tray().attach_dictation(&dictation->records().manager);
}

// Runs before any member is destroyed, so the features are still whole while they stop. After an
// explicit stop() this call does nothing.
Core::~Core() { stop(); }

Result<void> Core::start() {
  auto& b = backends_;
  // The log callback keeps its own copy of the log handle and drops the line when there is none,
  // so the setup can write to it without a check.
  auto started = app::setup_app({.version = b.version,
                           .append_diagnostic_log =
                               [log = b.diagnostic_log](std::string_view line) {
                                 if (log) log->append_diagnostic_log(line);
                               },
                           .register_log_plugin = b.register_log_plugin},
                          modules_);
  // Shown once the main window is (the dialogs queue behind the ready event).
  if (started) tell_start_problems();
  return started;
}

void Core::stop() {
  if (stopped_) return;
  // Set before the work begins, so a second call, even one made from a module's own stop(),
  // returns at once and does not stop the modules twice.
  stopped_ = true;
  // No key or command may start a task once the runtime is going down.
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) (*it)->stop();
  // Comes after every module has stopped, with five seconds as the limit handed to the runtime.
  parts_->runtime.shutdown(std::chrono::seconds(5));
}

// The framework's commands are tried first, and the dispatcher sees only requests the app module
// did not take. Both get the same mutable request, so the order also decides who may change or
// consume it.
bool Core::dispatch_command(desktop::InvokeRequest& request) {
  return parts_->app.dispatch_framework_command(request) || parts_->dispatcher.dispatch_command(request);
}

// Any state other than Pressed is passed on as Released, so the dictation deals with two key
// states only.
void Core::on_shortcut(const std::string& accelerator, desktop::ShortcutState state) {
  parts_->dictation.on_dictation_shortcut(
      accelerator,
      state == desktop::ShortcutState::Pressed ? dictation::KeyState::Pressed : dictation::KeyState::Released);
}

void Core::start_session_watcher() { parts_->quit.start_session_watcher(); }

// The references returned by these accessors point into parts_ and are valid only while the Core
// exists.
bridge::Dispatcher& Core::dispatcher() { return parts_->dispatcher; }
Runtime& Core::runtime() { return parts_->runtime; }
settings::SettingsStore& Core::settings() { return parts_->settings_store; }
history::HistoryStore& Core::history() { return parts_->history.store(); }
text::Snippets& Core::snippets() { return parts_->snippets.snippets(); }
api::ApiConnection& Core::api() { return parts_->api.connection(); }
audio::AudioRecorder& Core::recorder() { return parts_->audio.recorder(); }
// A pointer, unlike its neighbours: it is null when the dictation module has no dictation object,
// so test it before use.
dictation::Dictation* Core::dictation() { return parts_->dictation.app(); }
hotkey::CtrlWinHook* Core::ctrl_win_hook() { return parts_->hotkey.ctrl_win_hook(); }
dictation::Module& Core::dictation_module() { return parts_->dictation; }
meeting::Module& Core::meeting() { return parts_->meeting; }
meeting::recording::Module& Core::recording() { return parts_->recording; }
detection::Module& Core::detection() { return parts_->detection; }
app::QuitModule& Core::quit() { return parts_->quit; }
updates::Module& Core::updates() { return parts_->updates; }

}  // namespace fenlo
