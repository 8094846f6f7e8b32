#include "app/quit_module.hpp"

#include "bridge/replies.hpp"

namespace fenlo::app {

using bridge::Call;
using bridge::json;

QuitModule::QuitModule(QuitModuleParts p)
    : windows_{*p.app, p.window_state, p.foreground},
      handshake_(p.app, p.runtime,
                 [this, app = p.app] {
                   // Brought forward on the main thread; the handshake does not wait for it.
                   (void)app->post_to_main([this] { (void)focus_main_window_body(windows_); });
                 }),
      flow_(p.app, p.runtime, handshake_, std::move(p.peers)),
      watcher_(p.runtime, flow_, handshake_, p.session_end) {}

void QuitModule::register_commands(bridge::Dispatcher& d) {
  // Answers at once; the user's answer to the confirmation comes later.
  d.bind("quit_app", [this](const Call&) -> Result<json> {
    flow_.confirm_quit();
    return nullptr;
  });
  d.bind("acknowledge_app_quit", [this](const Call& call) -> Result<json> {
    return bridge::reply_of(handshake_.acknowledge_app_quit(call.window(), call.get("requestId")->get<std::uint64_t>()));
  });
  d.bind("complete_app_quit", [this](const Call& call) -> Result<json> {
    return bridge::reply_of(handshake_.complete_app_quit(call.window(), call.get("requestId")->get<std::uint64_t>(),
                                                           call.get("ready")->get<bool>()));
  });
}

void QuitModule::stop() { watcher_.stop(); }

}  // namespace fenlo::app
