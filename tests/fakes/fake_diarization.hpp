// The live speaker separation as the fake cloud plays it: POST
// "/api/realtime/sessions/{id}/diarization-session" answers with the WebSocket at "/diarization/{id}"
// (or that diarization is unavailable), and that WebSocket records every frame the client sends and
// answers each connection from the test's script: speaker events once some audio arrived, a close
// before or after the end-of-stream text, a cut connection, a refused handshake, a server that
// stops reading. A refused handshake is the cloud's own fault switch on "/diarization/{id}".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_cloud.hpp"

namespace fenlo::fakes {

struct DiarizationConnectionScript {
  // Text frames sent once `after_frames` binary frames arrived on the connection.
  std::vector<std::string> events;
  std::size_t after_frames = 1;
  enum class End {
    close_after_end_of_stream,  // waits for the client's end-of-stream text, then closes 1000
    close_early,                // closes 1000 right after the events
    drop,                       // cuts the connection right after the events
    never_close,                // reads on but never closes
    stall,                      // stops reading after the events
  } end = End::close_after_end_of_stream;
};

struct FakeDiarizationConnection {
  std::vector<std::string> binary_frames;
  std::vector<std::string> text_frames;
};

class FakeDiarization {
 public:
  // The session endpoint's answer: available with the WebSocket's address by default.
  bool available = true;
  bool include_url = true;
  // One script per connection, in order; the last one repeats.
  std::vector<DiarizationConnectionScript> scripts{DiarizationConnectionScript{}};

  std::vector<FakeDiarizationConnection> connections() const;
  // Waits until `n` connections have ended; false on time-out.
  bool wait_for_ended(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  friend void install_diarization(FakeCloud&, const std::shared_ptr<FakeDiarization>&);
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<FakeDiarizationConnection> connections_;
  std::size_t ended_ = 0;
};

void install_diarization(FakeCloud& cloud, const std::shared_ptr<FakeDiarization>& fake);

}  // namespace fenlo::fakes
