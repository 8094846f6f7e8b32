/*
 * Owns the state that recordings share (slot, store, live sessions, active capture, locks,
 * finalizations) and lends it by reference to the start, stop, upload and safeguards code through
 * peer structs filled with callbacks. The constructor builds just the parts whose dependencies
 * were given, and register_commands later binds commands according to what exists. An automatic
 * stop comes back through stop_recording_session and so uses the same stop peers as the stop
 * command. Many callbacks capture this, so the module must stay at one address and outlive the
 * tasks that call them. At shutdown, stop() joins the prune work and then waits a bounded time for
 * the watchdogs.
 */
#include "meeting/recording/module.hpp"

#include "app/main_window.hpp"
#include "base/log.hpp"
#include "meeting/live/diarization_stream.hpp"
#include "meeting/recording/current_session.hpp"
#include "meeting/recording/live_setup.hpp"
#include "meeting/upload/folder_sync.hpp"

namespace fenlo::meeting::recording {

// The window state and the foreground control are captured by reference and must outlive the
// returned function. The window context is put together on each call, because the app is known
// only then.
std::function<void(desktop::App&)> main_window_forward(app::WindowState& window_state, app::ForegroundControl& foreground) {
  return [&window_state, &foreground](desktop::App& app) {
    app::WindowContext windows{app, window_state, foreground};
    (void)app::focus_main_window_body(windows);
  };
}

// The returned function keeps its own app pointer and asks for the monitors anew on each call, so
// a changed arrangement is seen. Without an app the list is empty.
std::function<std::vector<desktop::Monitor>()> app_monitors(desktop::AppPtr app) {
  return [app = std::move(app)] {
    std::vector<desktop::Monitor> areas;
    if (app) {
      for (const auto& m : app->available_monitors()) areas.push_back(m.area);
    }
    return areas;
  };
}

// Some fields of parts are moved into members or peers on the way, so later code has to use the
// member instead: build_peers runs last and reads bring_main_window_forward_, not the emptied
// field in parts. The store, slot and finalizations are handed to prune_ by reference and have to
// live as long as it does.
Module::Module(ModuleParts parts)
    : platform_(parts.platform), store_(std::move(parts.data_folder), parts.writer, parts.clock), slot_(parts.clock),
      prune_(store_, finalizations_, slot_, parts.clock), account_change_(parts.account_change),
      runtime_(parts.runtime), clock_(parts.clock), stt_(parts.stt),
      bring_main_window_forward_(std::move(parts.bring_main_window_forward)),
      settings_(parts.settings), find_call_app_(std::move(parts.find_call_app)), safeguards_(parts.clock),
      overlay_step_("meeting/recording/overlay", [this] {
        // Tested when the step runs, not when it is made: the overlay is created only in the
        // constructor's body, and only if its parts were given.
        if (overlay_) overlay_->create_meeting_overlay();
      }),
      sleep_notifications_(parts.sleep_notifications), sleep_step_("meeting/recording/sleep", [this] {
        register_sleep_notifications();
      }),
      // The sweep at start-up: uploads past their retention and temporary WAV files a killed
      // recording left go now rather than at the next stop or upload.
      prune_step_("meeting/recording/prune", [this] { prune_.spawn(); }) {
  if (parts.app && parts.window_state && parts.settings) {
    overlay_.emplace(OverlayParts{.app = parts.app,
                                  .windows = *parts.window_state,
                                  .settings = *parts.settings,
                                  .warning_active = [this] { return safeguards_.warning_active(); },
                                  .monitors = std::move(parts.monitors)});
  }
  // The safeguards need only the app and the settings. The overlay, the platform and the runtime
  // may each be absent, so the callbacks below test for them when called.
  if (parts.app && parts.settings) {
    // The lambda holds its own app pointer, and it is copied into the safeguards, the automatic
    // stop and the power handler.
    auto emit = [app = parts.app](std::string_view event, const desktop::json& payload) {
      return static_cast<bool>(app->emit(event, payload));
    };
    safeguard_peers_.emplace(SafeguardsPeers{
        .state = safeguards_,
        .clock = clock_,
        .settings = *parts.settings,
        .capture_health = [this] { return get_meeting_capture_health(active_capture_, clock_); },
        .mic_use_by_app = std::move(parts.mic_use_by_app),
        .mic_use_state = std::move(parts.mic_use_state),
        .emit = emit,
        .show_overlay_in_place = [this] {
          if (overlay_) (void)overlay_->show_inner(false, true);
        },
        .beep = [this] {
          if (platform_) platform_->message_beep();
        },
        .spawn_auto_stop = [this, emit](std::string session_id) {
          // The stop is a coroutine, so without a runtime to carry it the request is dropped.
          if (!runtime_) return;
          runtime_->spawn(auto_stop_meeting_recording(
              store_, [this](std::string id) { return stop_recording_session(std::move(id)); }, emit,
              std::move(session_id)));
        },
        .shutdown = watchdog_shutdown_.get_token(),
    });
    // Built after safeguard_peers_ because it takes over that struct's spawn_auto_stop. It is
    // shared so that the sleep callback can hold a weak pointer to it.
    power_ = std::make_shared<PowerHandler>(PowerPeers{.active_capture = active_capture_,
                              .slot = slot_,
                              .store = store_,
                              .clock = clock_,
                              .end_recording_safeguards = [this](std::string_view id) { safeguards_.end(id); },
                              .spawn_auto_stop = safeguard_peers_->spawn_auto_stop,
                              .emit = emit});
  }
  // Without any one of these three the start, stop and upload peers stay null, and
  // register_commands leaves their commands unbound.
  if (runtime_ && parts.account_change && parts.settings) build_peers(parts);
}

void Module::build_peers(ModuleParts& parts) {
  auto& runtime = *runtime_;
  // Written with new because make_unique cannot take initializers by field name. The callbacks are
  // filled in further down, once the live context they capture exists.
  start_peers_ = std::unique_ptr<StartPeers>(new StartPeers{
      .app = parts.app,
      .runtime = runtime,
      .clock = clock_,
      .slot = slot_,
      .store = store_,
      .live_sessions = live_sessions_,
      .active_capture = active_capture_,
      .settings = *parts.settings,
      .api = parts.api,
      .account_change = *parts.account_change,
      .capture_state = parts.capture.state(),
      .detection_recording_active = parts.meeting.detection_recording_active(),
      .meeting_prompt_dismissed = parts.meeting.meeting_prompt_dismissed(),
  });
  // Shared because the transcript emitter and the capture environment hold on to it after this
  // function has returned.
  auto live_feed = std::make_shared<live::LiveFeedContext>(live::LiveFeedContext{
      .runtime = &runtime, .clock = &clock_, .store = &store_, .slot = &live_sessions_});
  live_feed->shutdown = parts.live.shutdown_token();
  // The recording's connections go where the dictation's go: the endpoint the program read at start.
  live_feed->scribe_endpoint = [endpoint = parts.scribe_endpoint] { return endpoint; };
  // A session without capture statistics counts as having no failed checkpoint.
  live_feed->checkpoint_failed = [](const live::LiveSession& live) {
    return live.capture && live.capture->checkpoint_failed.load();
  };
  live_feed->transcript = [this]() -> stt::LiveTranscript* { return &stt_.transcript(); };
  live_feed->emit_to_all = desktop::emitter_to_all(parts.app);
  live_feed->set_meeting_owned = [this] { stt_.stream().set_meeting_owned(); };
  // The setup gets its own copy of the context as it is now; a callback set on live_feed after
  // this line would not reach it.
  auto live_setup = std::make_shared<LiveSetupPeers>(LiveSetupPeers{
      .ctx = *live_feed,
      .api = parts.api,
      .folder_lock = folder_lock_,
      .diarization = {.clock = parts.shared_clock, .diagnostic_log = parts.diagnostic_log},
  });
  auto& start = *start_peers_;
  // This callback is what keeps live_setup alive. The setup coroutine and the folder sync it
  // spawns refer to it by reference, so start_peers_ must not go away before they end.
  start.set_up_live_session = [live_setup](std::string_view session_id, const MeetingRecordingStartArgs& args,
                                           std::string language, std::shared_ptr<capture::CaptureStats> stats) {
    return set_up_live_session(*live_setup, session_id, args, std::move(language), std::move(stats));
  };
  start.show_meeting_view = [app = parts.app, forward = bring_main_window_forward_]() -> Result<void> {
    // No app means no window to show, and that still counts as success.
    if (app) show_meeting_view(*app, forward);
    return {};
  };
  start.run_transcript_state_emitter = [this, live_feed](std::string_view session_id,
                                                         std::shared_ptr<std::atomic<bool>> stop) {
    // The id is copied into a string because the emitter runs on after the caller's view may have
    // ended.
    runtime_->spawn(live::run_transcript_state_emitter(*live_feed, std::string(session_id), std::move(stop)));
  };
  // Builds a new environment on each call, while all of them share the one live context.
  start.capture_env = [this, host = parts.audio_host, clock = parts.shared_clock, log = parts.diagnostic_log,
                       live_feed] {
    return capture::CaptureEnv{.host = host,
                      .clock = clock,
                      .note_speech_activity = [this](std::string_view id) { note_speech_activity(id); },
                      .diagnostic_log = log,
                      .live_feed = live_feed};
  };
  start.block_recording_during_restart = [&restart = parts.restart](desktop::App& app) {
    return restart.block_recording_during_restart(app);
  };
  start.is_dictation_active = parts.is_dictation_active;
  start.is_transcription_stream_active = [this] { return stt_.stream().is_active(); };
  start.reset_dictation_stream = [this] { stt_.stream().reset_dictation_stream(); };
  start.reset_transcript_buffers = [this] { stt_.stream().reset_transcript_buffers(); };
  start.find_tray_meeting = parts.find_tray_meeting;
  start.refresh_tray = parts.refresh_tray;
  start.begin_recording_safeguards = [this](std::string_view id, const MeetingRecordingStartArgs& args,
                                            std::optional<std::int64_t> calendar_end) {
    begin_recording_safeguards(id, args, calendar_end);
  };
  start.end_recording_safeguards = [this](std::string_view id) { end_recording_safeguards(id); };
  start.run_recording_safeguards = [this](std::string_view id, capture::CaptureFlags flags) {
    run_recording_safeguards(id, std::move(flags));
  };
  start.show_recording_overlay = [this] {
    if (overlay_) overlay_->show_recording_overlay();
  };

  // The slot, live sessions and active capture are the same objects the start peers refer to;
  // through them the stop finds what the start put there.
  stop_peers_ = std::unique_ptr<StopPeers>(new StopPeers{
      .app = parts.app,
      .runtime = runtime,
      .clock = clock_,
      .slot = slot_,
      .store = store_,
      .live_sessions = live_sessions_,
      .active_capture = active_capture_,
      .finalizations = finalizations_,
      .detection_recording_active = parts.meeting.detection_recording_active(),
  });
  auto& stop = *stop_peers_;
  stop.refresh_tray = parts.refresh_tray;
  stop.release_dictation_stream = [this] { stt_.stream().release_meeting(); };
  stop.current_transcript_text = [this] { return stt_.stream().get_current_transcript_text(); };
  stop.committed_transcript_text = [this] { return stt_.transcript().committed(); };
  // The pages get the final text with no partial left, as the live emitter would send it.
  live::LiveFeedContext final_state{.runtime = &runtime, .clock = &clock_};
  final_state.transcript = [this]() -> stt::LiveTranscript* { return &stt_.transcript(); };
  final_state.emit_to_all = desktop::emitter_to_all(parts.app);
  // Captured by value, since final_state is a local that ends with this function.
  stop.emit_meeting_transcript_state = [final_state](std::string_view session_id, std::string committed,
                                                     std::string partial) {
    live::emit_meeting_transcript_state(final_state, session_id, committed, partial);
  };
  stop.sync_recording_folder = [this](std::string_view session_id, const api::ApiClient& api,
                                      std::string_view notebook_id) {
    // Uses the same folder lock as the live setup and the upload peers, so folder changes from
    // start, stop and upload go through one lock.
    return upload::sync_recording_folder(store_, folder_lock_, session_id, api, notebook_id);
  };
  stop.spawn_recording_prune = [this] { prune_.spawn(); };
  stop.end_recording_safeguards = [this](std::string_view id) { end_recording_safeguards(id); };
  stop.current_meeting_session = [this]() -> std::optional<StoppedMeetingSession> {
    auto current = get_current_meeting_session(slot_, live_sessions_, store_);
    if (!current) return std::nullopt;
    // The start time is signed here and unsigned in the answer. Zero and below become 0, because a
    // plain cast would turn -1 into 18446744073709551615.
    return StoppedMeetingSession{
        .session_id = current->session_id,
        .calendar_invite_id = current->calendar_invite_id,
        .meeting_url = current->meeting_url,
        .started_at_ms = current->started_at_ms > 0 ? static_cast<std::uint64_t>(current->started_at_ms) : 0};
  };

  // The upload lock is the one the local delete command tries, which is how a delete notices an
  // upload.
  upload_peers_ = std::unique_ptr<UploadCommandPeers>(new UploadCommandPeers{
      .app = parts.app,
      .runtime = runtime,
      .clock = clock_,
      .store = store_,
      .slot = slot_,
      .finalizations = finalizations_,
      .upload_lock = upload_lock_,
      .folder_lock = folder_lock_,
      .connection = parts.api,
      .prune = prune_,
  });
  // Answers for the moment of the call only; it reserves nothing for the upload that follows.
  upload_peers_->ensure_no_restart_pending = [&restart = parts.restart]() -> Result<void> {
    // The hold is dropped at once, on the thread that took it.
    auto hold = restart.ensure_no_restart_pending();
    if (!hold) return fail(hold.error());
    return {};
  };
}

boost::asio::awaitable<Result<void>> Module::stop_recording_session(std::string session_id) {
  // The safeguards can exist without the stop peers, for instance when no account change was
  // given, so an automatic stop can arrive here with nothing to carry it out.
  if (!stop_peers_) co_return fail(std::string("stopping a recording is not available in this build"));
  auto stopped = co_await stop_meeting_recording_session(*stop_peers_, std::move(session_id));
  // Only success or failure is passed on; the details of the stopped recording are dropped.
  if (!stopped) co_return fail(stopped.error());
  co_return Result<void>{};
}

void Module::begin_recording_safeguards(std::string_view session_id, const MeetingRecordingStartArgs& args,
                                        std::optional<std::int64_t> calendar_end_ms) {
  if (!settings_) return;
  // The settings lock first and for the whole begin, then the safeguards' own.
  auto locked = settings_->lock();
  const auto mode = locked->meeting_auto_stop;
  // Runs while the settings lock is held, so the finder must not wait for anything that needs
  // those settings. Without a finder the safeguards begin with no call app.
  auto call_app = find_call_app_ ? find_call_app_(args) : std::nullopt;
  safeguards_.begin(std::string(session_id), calendar_end_ms, std::move(call_app), mode);
}

// Occupies the calling thread until the watchdog ends, and counts it for that time so that stop()
// can wait for it.
void Module::run_recording_safeguards(std::string_view session_id, capture::CaptureFlags flags) {
  if (!safeguard_peers_) return;
  {
    // The stop test and the count share one hold of the mutex. stop() raises its request before it
    // locks, so a watchdog is either counted before stop() looks at the number or sees the request
    // here and does not start.
    std::lock_guard lock(watchdogs_mutex_);
    if (watchdog_shutdown_.stop_requested()) return;
    ++watchdogs_;
  }
  // Runs without the mutex, so that other watchdogs can register and stop() can wait. The
  // qualified name picks the free function; the bare one would find this method.
  recording::run_recording_safeguards(*safeguard_peers_, std::string(session_id), std::move(flags));
  std::lock_guard lock(watchdogs_mutex_);
  --watchdogs_;
  // Notified with the mutex still held, so stop() cannot see the count reach zero and return
  // before this call is done.
  watchdogs_ended_.notify_all();
}

void Module::register_sleep_notifications() {
  if (!power_ || !sleep_notifications_) return;
  // The callback holds only a weak pointer: an event that comes after the handler is gone does
  // nothing, and one being handled keeps it alive until it is through.
  auto registered = sleep_notifications_->register_sleep_notifications(
      [weak = std::weak_ptr<PowerHandler>(power_)](platform::PowerEvent event) {
        if (auto power = weak.lock()) power->on_power_event(event);
      });
  // A failed registration is only a warning; recording works on without notice of sleep.
  if (!registered) {
    logger("fenlo_lib::meeting::windows_power")
        ->warn("[meeting] could not register sleep notifications ({})", registered.error());
  }
}

void Module::stop() {
  // The prune work is joined without a time limit, before the watchdogs are told to end.
  prune_.join_all();
  watchdog_shutdown_.request_stop();
  // Real time: a watchdog wakes at once on the request, whatever clock it sleeps on.
  std::unique_lock lock(watchdogs_mutex_);
  // With no watchdog running the condition holds at once and nothing is waited for. With two, the
  // wait ends when the second has brought the count to 0, or after five seconds whatever the
  // count.
  watchdogs_ended_.wait_for(lock, std::chrono::seconds(5), [this] { return watchdogs_ == 0; });
}

void Module::register_commands(bridge::Dispatcher& d) {
  d.bind("is_meeting_recording",
         [this](const bridge::Call&) -> Result<bridge::json> { return slot_.is_meeting_recording_active(); });
  if (start_peers_) {
    // Deferred because a start takes several waits: the reply moves into the coroutine and is
    // given when the start has succeeded or failed.
    d.bind_deferred("start_meeting_recording", [peers = start_peers_.get()](const bridge::Call& call,
                                                                           bridge::Reply reply) {
      // The coroutine lambda captures nothing on purpose: its parameters are kept in the
      // coroutine's frame, while captures would vanish with the temporary lambda before the first
      // resume. The peers are still a reference into this module.
      peers->runtime.spawn([](StartPeers& p, MeetingRecordingStartArgs args,
                              bridge::Reply reply) -> boost::asio::awaitable<void> {
        auto started = co_await start_meeting_recording(p, std::move(args));
        reply(started ? Result<bridge::json>(to_json(*started)) : Result<bridge::json>(fail(started.error())));
      }(*peers, start_args_from_call(call), std::move(reply)));
    });
  }
  if (stop_peers_) register_stop_command(d, *stop_peers_);
  if (upload_peers_) register_upload_commands(d, *upload_peers_);
  // Bound in every configuration, since these commands need only members the module always has; a
  // null platform is allowed.
  register_local_recording_commands(d, {.store = store_,
                                        .slot = slot_,
                                        .finalizations = finalizations_,
                                        .upload_lock = upload_lock_,
                                        .platform = platform_});
  if (overlay_) register_overlay_commands(d, *overlay_);
  if (safeguard_peers_) register_safeguards_commands(d, *safeguard_peers_);
  // The account change is dereferenced below, so these commands need it; the runtime goes along as
  // a pointer and may be null.
  if (account_change_) {
    register_session_commands(d, {.store = store_,
                                  .slot = slot_,
                                  .live_sessions = live_sessions_,
                                  .active_capture = active_capture_,
                                  .upload_lock = upload_lock_,
                                  .account_change = *account_change_,
                                  .clock = clock_,
                                  .runtime = runtime_,
                                  .committed_transcript = [this] { return stt_.transcript().committed(); },
                                  .bring_main_window_forward = bring_main_window_forward_,
                                  .note_speech_activity = [this](std::string_view session_id) {
                                    safeguards_.note_speech_activity(session_id);
                                  }});
  }
}

}  // namespace fenlo::meeting::recording
