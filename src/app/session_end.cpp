#include "app/session_end.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace fenlo::app {
namespace {

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::app_quit"); }

}  // namespace

SessionEndWatcher::SessionEndWatcher(Runtime& runtime, QuitFlow& flow, QuitHandshake& handshake,
                                     platform::SessionEndSource* source)
    : runtime_(runtime), flow_(flow), handshake_(handshake), source_(source) {}

SessionEndWatcher::~SessionEndWatcher() { stop(); }

void SessionEndWatcher::start_session_watcher() {
  if (watcher_started_.exchange(true) || !source_) return;
  if (auto started = source_->start(*this); !started) {
    log()->error("[quit] could not watch for logout, restart or shutdown: {}", started.error());
  }
}

void SessionEndWatcher::stop() {
  if (source_ && watcher_started_.load()) source_->stop();
}

void SessionEndWatcher::query() {
  std::lock_guard one_wait(query_mutex_);
  std::stop_token woken;
  {
    std::lock_guard lock(signal_mutex_);
    waiting_.emplace();
    woken = waiting_->get_token();
  }
  Clock& clock = runtime_.clock();
  begin_system_quit(clock.now() + kSessionEndHold);
  if (clock.sleep_for(kSessionEndHold, woken)) {
    logger("fenlo_lib::session_end")->warn("[quit] save did not finish before the session ended");
  }
  std::lock_guard lock(signal_mutex_);
  waiting_.reset();
}

void SessionEndWatcher::cancelled() {
  if (!system_quit_started_.exchange(false)) return;
  if (system_quit_owns_quit_flag_.load()) flow_.quit_in_progress().store(false);
  handshake_.cancel_app_quit(system_quit_request_id_.load());
  log()->info("[quit] logout, restart or shutdown was cancelled; Fenlo keeps running");
}

void SessionEndWatcher::begin_system_quit(Clock::Instant deadline) {
  if (system_quit_started_.exchange(true)) return;
  // Unlike a user quit or a restart, the session end goes ahead when a quit is already under way;
  // it clears the flag on a cancel only when it set it.
  system_quit_owns_quit_flag_.store(!flow_.quit_in_progress().exchange(true));
  log()->info("[quit] system logout, restart or shutdown; saving before quitting");
  runtime_.spawn(system_quit_task(deadline));
}

boost::asio::awaitable<void> SessionEndWatcher::system_quit_task(Clock::Instant deadline) {
  Clock& clock = runtime_.clock();
  // The recording gets what the hold leaves before the handshake, less a margin.
  auto handshake_time = kSessionEnd.acknowledge_timeout + kSessionEnd.completion_timeout;
  auto recording_limit = std::clamp(deadline - clock.now() - handshake_time - kSessionEndMargin,
                                    Clock::Duration::zero(), kSessionEnd.recording_wait);
  // The outcome does not matter here: the recording was marked for automatic upload before its stop.
  (void)co_await flow_.finish_recording_for_quit(recording_limit);
  auto prepared = co_await handshake_.prepare_frontend_for_quit(kSessionEnd);
  system_quit_request_id_.store(prepared.request_id);
  if (prepared.outcome != QuitPreparationOutcome::Ready) {
    log()->warn("[quit] notes were not confirmed saved before the system quit");
  }
  notify_session_watcher();
}

void SessionEndWatcher::notify_session_watcher() {
  std::lock_guard lock(signal_mutex_);
  if (waiting_) waiting_->request_stop();
}

}  // namespace fenlo::app
