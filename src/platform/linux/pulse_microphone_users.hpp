// The microphone consent store's Linux stand-in: Linux keeps no record of who used the
// microphone, but the sound server knows who records right now. Every recording stream
// (a source output) on a real input, not on a sink's monitor and not paused, is reported as a
// desktop program in use, named by its process's executable (/proc/<pid>/exe), or by the binary
// name the client gave when the process cannot be read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "platform/consent_store.hpp"

namespace fenlo::platform::linux {

class PulseSession;

class PulseMicrophoneUsers final : public ConsentStore {
 public:
  // `server` as PulseAudio spells it; none means the user's default server. `clock` times the
  // waits between attempts on a server that cannot be reached (the system's clock when none).
  explicit PulseMicrophoneUsers(std::optional<std::string> server = std::nullopt,
                                std::shared_ptr<Clock> clock = nullptr);
  ~PulseMicrophoneUsers() override;
  PulseMicrophoneUsers(const PulseMicrophoneUsers&) = delete;
  PulseMicrophoneUsers& operator=(const PulseMicrophoneUsers&) = delete;

  // Asks the server on every call, so no answer is older than the call. None when the server
  // cannot be reached. After a failed attempt the next one waits (2 s, doubling up to a minute)
  // unless the server's socket has appeared or been made anew meanwhile.
  std::optional<std::vector<ConsentEntry>> microphone_entries() override;

  // Connections opened so far, kept ones counted once.
  std::size_t connections_opened() const;

  // The identity of the server's socket file (none while it does not exist), so that a server
  // that starts is noticed by one stat instead of a connection attempt.
  struct SocketStamp {
    std::uint64_t device = 0, inode = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const SocketStamp&) const = default;
  };

 private:
  std::unique_ptr<PulseSession> take_session();
  void give_back(std::unique_ptr<PulseSession> session);
  std::optional<SocketStamp> socket_stamp() const;
  bool may_attempt();
  void attempted(bool reached);

  std::optional<std::string> server_;
  std::shared_ptr<Clock> clock_;
  // The local socket the server listens on, when it can be told from `server` or the
  // environment; a server reached otherwise is only retried on the clock.
  std::optional<std::filesystem::path> socket_;
  // Connections kept between calls: opening one costs the server a handshake and far more CPU than
  // the two lists asked for, and the callers ask every two seconds from a few threads each. A call
  // takes one (or opens one when all are in use), so in the steady state each polling thread has
  // its own; all are closed with the store.
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<PulseSession>> idle_;
  // Without a sound server every attempt would still build a client context (its configuration
  // read, its main loop made) for nothing, every two seconds for as long as the app runs.
  std::size_t opened_ = 0;
  int failures_ = 0;
  Clock::Instant retry_at_{};
  std::optional<SocketStamp> socket_at_failure_;
};

}  // namespace fenlo::platform::linux
