// The calls a running live recording makes besides its audio batches, as the fake cloud binary
// plays them: POST "/api/realtime/sessions/{id}/elevenlabs-token" answers a speech-to-text token
// (the binary's speech fake takes any), POST ".../heartbeat" and ".../transcript" answer an empty
// object. Without them the app takes the missing routes' 404 for a service that refuses the live
// recording, and marks the recording for upload after the stop.
#pragma once

#include "fakes/fake_cloud.hpp"

namespace fenlo::fakes {

// The speech-to-text token a live recording is given.
inline constexpr const char* kFakeLiveSttToken = "fake-live-stt-token";

void install_live_session(FakeCloud& cloud);

}  // namespace fenlo::fakes
