// The streaming task of a recording's speaker separation: asks the service for a diarization
// session, streams the outbox over the WebSocket it hands out, applies the events that come back,
// and reconnects with growing waits. Its own thread ("fenlo-diarization") runs each connection on
// a private event loop, so nothing here holds a runtime thread; the reconnect waits are on the
// injectable clock.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "meeting/live/diarization.hpp"

namespace fenlo {
class DiagnosticLog;
}

namespace fenlo::meeting::live {

struct DiarizationEnv {
  std::shared_ptr<Clock> clock;
  // Certificates to trust for wss:// besides none (empty: the system's store).
  std::string ca_file;
  DiagnosticLog* diagnostic_log = nullptr;
  std::chrono::milliseconds connect_limit{10'000};  // request, answer and handshake together
  std::chrono::milliseconds write_limit{5'000};
  std::chrono::milliseconds finish_limit{5'000};  // the stop's drain
};

// The reconnect wait after the n-th failure in a row (n from 0): min(2,000 x 1.7^n, 30,000) ms.
std::chrono::milliseconds diarization_reconnect_wait(unsigned attempt);

// Starts the one streaming task of `state`, unless it has one or was stopped.
void start_diarization_stream(const std::shared_ptr<DiarizationState>& state, DiarizationEnv env);

// The stop's part: no more audio or reconnects; the pending remainder goes out as the last frame,
// then the end-of-stream text, and the service's close is awaited within the finish limit; a task
// that does not end in time is cut off. Open turns are closed. Does nothing when already stopped.
void stop_diarization_stream(DiarizationState& state);

}  // namespace fenlo::meeting::live
