// Saving before the user's session ends (logoff, restart, shutdown): the system's announcement
// comes through `platform::SessionEndSource`; the save finishes a running recording (marked for
// automatic upload first) and gives the main window a short handshake, all inside one 20 s hold,
// then lets the session end. A called-off end restores normal running.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

#include "app/quit_flow.hpp"
#include "app/quit_handshake.hpp"
#include "base/runtime.hpp"
#include "platform/session_end.hpp"

namespace fenlo::app {

// The longest the system's end is held off.
inline constexpr Clock::Duration kSessionEndHold = std::chrono::seconds(20);
// Kept free between the recording's share and the handshake.
inline constexpr Clock::Duration kSessionEndMargin = std::chrono::seconds(1);

class SessionEndWatcher final : public platform::SessionEndListener {
 public:
  // `source` none: the process runs without a watch.
  SessionEndWatcher(Runtime& runtime, QuitFlow& flow, QuitHandshake& handshake, platform::SessionEndSource* source);
  ~SessionEndWatcher() override;

  // Once per process, when the application has become ready; returns at once. A watch that cannot
  // be set up is logged and the process runs without one.
  void start_session_watcher();
  void stop();

  // platform::SessionEndListener
  void query() override;
  void ended() override {}
  void cancelled() override;

  // Starts the save (one at a time), against the hold's `deadline`; returns at once.
  void begin_system_quit(Clock::Instant deadline);
  // Tells the waiting query that the save has finished.
  void notify_session_watcher();

  bool system_quit_started() const { return system_quit_started_.load(); }
  bool system_quit_owns_quit_flag() const { return system_quit_owns_quit_flag_.load(); }
  std::uint64_t system_quit_request_id() const { return system_quit_request_id_.load(); }

 private:
  boost::asio::awaitable<void> system_quit_task(Clock::Instant deadline);

  Runtime& runtime_;
  QuitFlow& flow_;
  QuitHandshake& handshake_;
  platform::SessionEndSource* source_;
  std::atomic<bool> watcher_started_{false};
  std::atomic<bool> system_quit_started_{false};
  std::atomic<bool> system_quit_owns_quit_flag_{false};
  std::atomic<std::uint64_t> system_quit_request_id_{0};
  // Held for the whole wait of a query: a second query cannot wait beside it.
  std::mutex query_mutex_;
  // The waiting query's wake-up; none while nobody waits (a signal then is dropped, as a signal
  // left over from an earlier save must not end the next wait).
  std::mutex signal_mutex_;
  std::optional<std::stop_source> waiting_;
};

}  // namespace fenlo::app
