#include "meeting/recording/module.hpp"

namespace fenlo::meeting::recording {

Module::Module(ModuleParts parts)
    : platform_(parts.platform), store_(std::move(parts.data_folder), parts.writer, parts.clock), slot_(parts.clock),
      prune_(store_, finalizations_, slot_, parts.clock), make_start_peers_(std::move(parts.start_peers)),
      make_stop_peers_(std::move(parts.stop_peers)), make_upload_peers_(std::move(parts.upload_peers)) {}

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
}

}  // namespace fenlo::meeting::recording
