// The microphone consent store's Linux stand-in: Linux keeps no record of who used the
// microphone, but the sound server knows who records right now. Every recording stream
// (a source output) on a real input, not on a sink's monitor and not paused, is reported as a
// desktop program in use, named by its process's executable (/proc/<pid>/exe), or by the binary
// name the client gave when the process cannot be read.
#pragma once

#include <optional>
#include <string>

#include "platform/consent_store.hpp"

namespace fenlo::platform::pulse {

class PulseMicrophoneUsers final : public ConsentStore {
 public:
  // `server` as PulseAudio spells it; none means the user's default server.
  explicit PulseMicrophoneUsers(std::optional<std::string> server = std::nullopt) : server_(std::move(server)) {}

  // A short-lived connection per call: the callers ask every few seconds and must never see an
  // answer older than the call. None when the server cannot be reached.
  std::optional<std::vector<ConsentEntry>> microphone_entries() override;

 private:
  std::optional<std::string> server_;
};

}  // namespace fenlo::platform::pulse
