#include "meeting/recording/module.hpp"

#include "base/log.hpp"

namespace fenlo::meeting::recording {

Module::Module(ModuleParts parts)
    : platform_(parts.platform), store_(std::move(parts.data_folder), parts.writer, parts.clock), slot_(parts.clock),
      prune_(store_, finalizations_, slot_, parts.clock), make_start_peers_(std::move(parts.start_peers)),
      make_stop_peers_(std::move(parts.stop_peers)), make_upload_peers_(std::move(parts.upload_peers)),
      account_change_(parts.account_change), runtime_(parts.runtime),
      clock_(parts.clock), committed_transcript_(std::move(parts.committed_transcript)),
      bring_main_window_forward_(std::move(parts.bring_main_window_forward)),
      settings_(parts.settings), find_call_app_(std::move(parts.find_call_app)),
      stop_recording_session_(std::move(parts.stop_recording_session)), safeguards_(parts.clock),
      overlay_step_("meeting/recording/overlay", [this] {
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
  if (parts.app && parts.settings) {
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
          if (!runtime_) return;
          runtime_->spawn(auto_stop_meeting_recording(store_, stop_recording_session_, emit, std::move(session_id)));
        },
        .shutdown = watchdog_shutdown_.get_token(),
    });
    power_ = std::make_shared<PowerHandler>(PowerPeers{.active_capture = active_capture_,
                              .slot = slot_,
                              .store = store_,
                              .clock = clock_,
                              .end_recording_safeguards = [this](std::string_view id) { safeguards_.end(id); },
                              .spawn_auto_stop = safeguard_peers_->spawn_auto_stop,
                              .emit = emit});
  }
}

void Module::begin_recording_safeguards(std::string_view session_id, const MeetingRecordingStartArgs& args,
                                        std::optional<std::int64_t> calendar_end_ms) {
  if (!settings_) return;
  // The settings lock first and for the whole begin, then the safeguards' own.
  auto locked = settings_->lock();
  const auto mode = locked->meeting_auto_stop;
  auto call_app = find_call_app_ ? find_call_app_(args) : std::nullopt;
  safeguards_.begin(std::string(session_id), calendar_end_ms, std::move(call_app), mode);
}

void Module::run_recording_safeguards(std::string_view session_id, CaptureFlags flags) {
  if (!safeguard_peers_) return;
  {
    std::lock_guard lock(watchdogs_mutex_);
    if (watchdog_shutdown_.stop_requested()) return;
    ++watchdogs_;
  }
  meeting::run_recording_safeguards(*safeguard_peers_, std::string(session_id), std::move(flags));
  std::lock_guard lock(watchdogs_mutex_);
  --watchdogs_;
  watchdogs_ended_.notify_all();
}

void Module::register_sleep_notifications() {
  if (!power_ || !sleep_notifications_) return;
  auto registered = sleep_notifications_->register_sleep_notifications(
      [weak = std::weak_ptr<PowerHandler>(power_)](platform::PowerEvent event) {
        if (auto power = weak.lock()) power->on_power_event(event);
      });
  if (!registered) {
    logger("fenlo_lib::meeting::windows_power")
        ->warn("[meeting] could not register sleep notifications ({})", registered.error());
  }
}

void Module::stop() {
  prune_.join_all();
  watchdog_shutdown_.request_stop();
  // Real time: a watchdog wakes at once on the request, whatever clock it sleeps on.
  std::unique_lock lock(watchdogs_mutex_);
  watchdogs_ended_.wait_for(lock, std::chrono::seconds(5), [this] { return watchdogs_ == 0; });
}

void Module::register_commands(commands::Dispatcher& d) {
  d.bind("is_meeting_recording",
         [this](const commands::Call&) -> Result<commands::json> { return slot_.is_meeting_recording_active(); });
  if (make_start_peers_ && !start_peers_) start_peers_ = make_start_peers_(*this);
  if (start_peers_) {
    d.bind_deferred("start_meeting_recording", [peers = start_peers_.get()](const commands::Call& call,
                                                                           commands::Reply reply) {
      peers->runtime.spawn([](StartPeers& p, MeetingRecordingStartArgs args,
                              commands::Reply reply) -> boost::asio::awaitable<void> {
        auto started = co_await start_meeting_recording(p, std::move(args));
        reply(started ? Result<commands::json>(to_json(*started)) : Result<commands::json>(fail(started.error())));
      }(*peers, start_args_from_call(call), std::move(reply)));
    });
  }
  if (make_stop_peers_ && !stop_peers_) stop_peers_ = make_stop_peers_(*this);
  if (stop_peers_) register_stop_command(d, *stop_peers_);
  if (make_upload_peers_ && !upload_peers_) upload_peers_ = make_upload_peers_(*this);
  if (upload_peers_) register_upload_commands(d, *upload_peers_);
  register_local_recording_commands(d, {.store = store_,
                                        .slot = slot_,
                                        .finalizations = finalizations_,
                                        .upload_lock = upload_lock_,
                                        .platform = platform_});
  if (overlay_) register_overlay_commands(d, *overlay_);
  if (safeguard_peers_) register_safeguards_commands(d, *safeguard_peers_);
  if (account_change_) {
    register_session_commands(d, {.store = store_,
                                  .slot = slot_,
                                  .live_sessions = live_sessions_,
                                  .active_capture = active_capture_,
                                  .upload_lock = upload_lock_,
                                  .account_change = *account_change_,
                                  .clock = clock_,
                                  .runtime = runtime_,
                                  .committed_transcript = committed_transcript_,
                                  .bring_main_window_forward = bring_main_window_forward_,
                                  .note_speech_activity = [this](std::string_view session_id) {
                                    safeguards_.note_speech_activity(session_id);
                                  }});
  }
}

}  // namespace fenlo::meeting::recording
