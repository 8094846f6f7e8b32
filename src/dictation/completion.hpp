// What happens when the dictation key is released: stop the microphone, send the last audio,
// commit and close the stream, then snippets, voice commands and the service turn the transcript
// into the final text, which the finish inserts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dictation/finish.hpp"
#include "dictation/stream.hpp"
#include "base/result.hpp"

namespace fenlo::dictation {

inline constexpr std::string_view kSmartResultEvent = "smart-mode-result";

struct StoppedCapture {
  std::vector<float> samples;  // 16 kHz mono, the retained part of the recording
  std::string language;
  std::uint64_t length_before_stop = 0;
  // Absolute 16 kHz position of samples[0], as the recorder reports it after a trim.
  std::uint64_t start_16k = 0;
  bool auto_inject = true;
  std::optional<std::string> target_app;
};

// Stops the recorder, joins the selection-capture thread, copies the settings and reads the
// foreground application. Blocks: run it on the blocking pool.
Result<StoppedCapture> stop_capture_blocking(Dictation& app);

// The completion sequence; starts in Transcribing.
boost::asio::awaitable<Result<DictationResult>> complete_unified(Dictation& app,
                                                                 std::uint64_t session);

// Runs complete_unified; on an error stops the session, returns to Idle, reports "other" and
// passes the error on.
boost::asio::awaitable<Result<DictationResult>> complete_dictation_or_recover(Dictation& app,
                                                                              std::uint64_t session);

}  // namespace fenlo::dictation
