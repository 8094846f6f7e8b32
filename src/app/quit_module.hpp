// The quit as a plugin: the quit handshake's two commands and `quit_app`, the confirmation the
// tray's Quit item opens, and the watch for the end of the user's session, started when the
// application has become ready.
#pragma once

#include <memory>

#include "app/main_window.hpp"
#include "app/quit_flow.hpp"
#include "app/quit_handshake.hpp"
#include "app/session_end.hpp"
#include "bridge/module.hpp"

namespace fenlo::app {

struct QuitModuleParts {
  desktop::AppPtr app;
  WindowState& window_state;
  ForegroundControl& foreground;
  Runtime& runtime;
  QuitPeers peers;
  // None: the session's end is not watched.
  platform::SessionEndSource* session_end = nullptr;
};

class QuitModule final : public bridge::Module {
 public:
  explicit QuitModule(QuitModuleParts parts);

  std::string_view name() const override { return "app/quit"; }
  void register_commands(bridge::Dispatcher& dispatcher) override;
  void stop() override;
  std::vector<std::string_view> events() const override { return {kQuitRequestedEvent, kQuitCancelledEvent}; }

  // The tray's Quit item and `quit_app`.
  void confirm_quit() { flow_.confirm_quit(); }
  // The run-event handler's step at Ready.
  void start_session_watcher() { watcher_.start_session_watcher(); }

  QuitHandshake& handshake() { return handshake_; }
  QuitFlow& flow() { return flow_; }
  SessionEndWatcher& watcher() { return watcher_; }

 private:
  WindowContext windows_;
  QuitHandshake handshake_;
  QuitFlow flow_;
  SessionEndWatcher watcher_;
};

}  // namespace fenlo::app
