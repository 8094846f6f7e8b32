#include "meeting/recording/module.hpp"

namespace fenlo::meeting::recording {

Module::Module(ModuleParts parts)
    : platform_(parts.platform), store_(std::move(parts.data_folder), parts.writer, parts.clock), slot_(parts.clock),
      make_start_peers_(std::move(parts.start_peers)), account_change_(parts.account_change), runtime_(parts.runtime),
      clock_(parts.clock), committed_transcript_(std::move(parts.committed_transcript)),
      bring_main_window_forward_(std::move(parts.bring_main_window_forward)),
      overlay_step_("meeting/recording/overlay", [this] {
        if (overlay_) overlay_->create_meeting_overlay();
      }) {
  if (parts.app && parts.window_state && parts.settings) {
    overlay_.emplace(OverlayParts{.app = parts.app,
                                  .windows = *parts.window_state,
                                  .settings = *parts.settings,
                                  .monitors = std::move(parts.monitors)});
  }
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
  register_local_recording_commands(d, {.store = store_,
                                        .slot = slot_,
                                        .finalizations = finalizations_,
                                        .upload_lock = upload_lock_,
                                        .platform = platform_});
  if (overlay_) register_overlay_commands(d, *overlay_);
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
                                  .bring_main_window_forward = bring_main_window_forward_});
  }
}

}  // namespace fenlo::meeting::recording
