// The microphone consent store's Linux stand-in: Linux keeps no record of who used the
// microphone, but the sound server knows who records right now. Every recording stream
// (a source output) on a real input, not on a sink's monitor and not paused, is reported as a
// desktop program in use, named by its process's executable (/proc/<pid>/exe), or by the binary
// name the client gave when the process cannot be read.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/consent_store.hpp"

namespace fenlo::platform::pulse {

class PulseSession;

class PulseMicrophoneUsers final : public ConsentStore {
 public:
  // `server` as PulseAudio spells it; none means the user's default server.
  explicit PulseMicrophoneUsers(std::optional<std::string> server = std::nullopt);
  ~PulseMicrophoneUsers() override;
  PulseMicrophoneUsers(const PulseMicrophoneUsers&) = delete;
  PulseMicrophoneUsers& operator=(const PulseMicrophoneUsers&) = delete;

  // Asks the server on every call, so no answer is older than the call. None when the server
  // cannot be reached.
  std::optional<std::vector<ConsentEntry>> microphone_entries() override;

 private:
  std::unique_ptr<PulseSession> take_session();
  void give_back(std::unique_ptr<PulseSession> session);

  std::optional<std::string> server_;
  // Connections kept between calls: opening one costs the server a handshake and far more CPU than
  // the two lists asked for, and the callers ask every two seconds from a few threads each. A call
  // takes one (or opens one when all are in use), so in the steady state each polling thread has
  // its own; all are closed with the store.
  std::mutex mutex_;
  std::vector<std::unique_ptr<PulseSession>> idle_;
};

}  // namespace fenlo::platform::pulse
