/*
 * Wires the update store, the restart checks and the restart command to the rest of the
 * application. The constructor hands each of them callbacks that read the module's parts when
 * called, so the answers reflect the current state. Commands reach the store through the
 * dispatcher, and progress travels back as application events. One safety check serves downloads,
 * the quiet-moment test and the restart reservation. At start, a marker left by the previous run
 * decides how the main window is put back.
 */
#include "updates/module.hpp"

#include "app/setup.hpp"

namespace fenlo::updates {

// The callbacks capture this, so the module must stay at its address for as long as they can be
// called. The restart command is built in the body, after the members its callbacks use.
Module::Module(ModuleParts parts)
    : p_(std::move(parts)),
      safety_({.meeting_recording = [this] { return p_.recording.slot().is_meeting_recording_active(); },
               .recording_operation_free = [this] { return p_.recording.slot().operation_lock().probe(); },
               .uploads_in_progress =
                   [this] {
                     return uploads_in_progress(p_.recording.upload_lock(), p_.recording.finalizations());
                   },
               .dictation_idle = p_.dictation_idle}),
      updates_({.open_feed =
                    [this](std::string_view target) {
                      // Each feed gets its own copy of the settings carrying the module's stop
                      // token, so one request_stop reaches the transfers of every feed opened
                      // here.
                      FeedSettings feed = p_.feed;
                      feed.stop = transfers_.get_token();
                      return UpdateFeed::open(feed, target);
                    },
                .is_app_update_safe = [this] { return is_app_update_safe(); },
                .emit_progress =
                    [this](const AppUpdateProgress& progress) {
                      // Without an application object progress is dropped, and a failed emit does
                      // not disturb the download.
                      if (p_.app) (void)p_.app->emit(kAppUpdateProgressEvent, to_json(progress));
                    },
                .installer = p_.installer}) {
  restart_command_ = std::make_unique<app::RestartCommand>(app::RestartPeers{
      .app = p_.app,
      .window_state = p_.window_state,
      .texts = p_.restart_texts,
      .is_quiet_moment = [this] { return is_quiet_moment(); },
      .restart_safe = [this] { return is_app_update_safe(); },
      .runtime = p_.runtime,
      .quit_flow = p_.quit.flow(),
      .handshake = p_.quit.handshake(),
      .reserve_restart = [this] { return reserve_restart(); },
      .release_restart = [this] { p_.restart.release_reservation(); },
      .write_quiet_relaunch_marker = [this](std::string_view word) { write_quiet_relaunch_marker(marker_path(), word); },
      .discard_quiet_relaunch_marker =
          [this] { (void)take_quiet_relaunch_marker(marker_path(), p_.clock, p_.window_state.relaunched_quietly); },
      // The command already runs on the blocking pool.
      .install_pending_update = [this] { return updates_.install_app_update(); },
      .remember_failed_quiet_update = [this] { updates_.remember_failed_quiet_update(); },
  });
}

bool Module::is_app_update_safe() { return is_restart_safe(safety_); }

bool Module::is_quiet_moment() {
  // The namespace is spelled out because the member function of the same name hides the free one.
  return updates::is_quiet_moment({
      .downloaded_version = [this] { return updates_.downloaded_version(); },
      .failed_quiet_update_version = [this] { return updates_.failed_quiet_update_version(); },
      .restart_safe = [this] { return is_app_update_safe(); },
      .idle_time = [p = p_.platform] { return p ? p->idle_time() : std::nullopt; },
      .microphone_in_use = p_.microphone_in_use,
      .meeting_starts_within = p_.meeting_starts_within,
  });
}

Result<void> Module::reserve_restart() {
  // The reservation receives the check as a callable, not a result computed beforehand.
  return p_.restart.reserve_restart([this] { return is_app_update_safe(); });
}

void Module::register_commands(bridge::Dispatcher& d) {
  d.bind("is_app_update_safe", [this](const bridge::Call&) -> Result<bridge::json> { return is_app_update_safe(); });
  // Bound as blocking because the call waits for the manifest and the whole package. The window
  // comes from the call itself, and the store refuses any but "main".
  d.bind_blocking("download_app_update", [this](const bridge::Call& call) -> Result<bridge::json> {
    auto reply = updates_.download_app_update(call.window(), call.string("target"));
    if (!reply) return fail(reply.error());
    return to_json(*reply);
  });
  restart_command_->bind(d);
}

void Module::start() {
  // The window is looked up anew at each use and may be null, so each action tests it first.
  auto main_window = [app = p_.app] { return app ? app->get_window("main") : nullptr; };
  app::act_on_quiet_relaunch({
      .take_quiet_relaunch_marker =
          [this] { return take_quiet_relaunch_marker(marker_path(), p_.clock, p_.window_state.relaunched_quietly); },
      .hide_main_window =
          [main_window] {
            if (auto w = main_window()) (void)w->hide();
          },
      .minimize_main_window =
          [main_window] {
            if (auto w = main_window()) (void)w->minimize();
          },
      .hide_main_window_to_tray =
          [this, main_window] {
            if (auto w = main_window()) (void)w->hide();
            p_.window_state.main_window_in_tray = true;
          },
  });
}

}  // namespace fenlo::updates
