// Opening the speech-to-text stream of one dictation in the background and feeding it the
// recorder's audio. Recording never waits for the network: whatever is recorded while the token
// is minted and the socket connects stays in the recorder and goes out with the first tick.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "audio/recorder.hpp"
#include "base/clock.hpp"
#include "stt/live_transcript.hpp"
#include "dictation/context/targets.hpp"
#include "dictation/context/providers.hpp"
#include "base/crash_log.hpp"
#include "desktop/desktop.hpp"
#include "dictation/context/records.hpp"
#include "dictation/messages.hpp"
#include "dictation/notices.hpp"
#include "dictation/overlay.hpp"
#include "dictation/session.hpp"
#include "dictation/state.hpp"
#include "stt/codec.hpp"
#include "api/connection.hpp"
#include "history/store.hpp"
#include "platform/clipboard.hpp"
#include "platform/processes.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "dictation/context/recent_texts.hpp"
#include "settings/settings.hpp"
#include "app/shell_services.hpp"
#include "text/snippets.hpp"
#include "dictation/text_inject.hpp"

namespace fenlo::dictation {

// Every wait of the stream start, the completion and the service calls. Tests shorten them.
struct DictationLimits {
  std::chrono::milliseconds token_timeout{5'000};
  std::chrono::milliseconds polish_timeout{10'000};
  std::chrono::milliseconds smart_timeout{15'000};
  // How long the completion waits for a stream start that has not decided yet.
  std::chrono::milliseconds stream_start_wait{5'000};
  // After the final commit, before the close: time for the last transcript to arrive.
  std::chrono::milliseconds last_transcript_wait{500};
  std::chrono::milliseconds feeder_interval{100};
};

// The most samples one send carries: half a second at 16 kHz.
inline constexpr std::size_t kMaxSendSamples = 8'000;

// The dictation object the stream start, the completion and the finish reach everything through
// (app.hpp).
class Dictation;

// Called by the press after the recorder started, while the state is Listening for `session`.
// Copies the language setting, starts the stream-start task and puts it in the stream-start slot.
void spawn_dictation_stream(Dictation& app, std::uint64_t session);

// The stream-start task: token, connect, install, feeder. Its outcome shows only in the status
// cell, the stream state it installs and the events it emits.
boost::asio::awaitable<void> start_dictation_stream(Dictation& app, std::string language,
                                                    StatusCell::Writer status, std::uint64_t session,
                                                    std::shared_ptr<std::atomic<bool>> aborted);

// Mints the speech-to-text token with its own 5 s limit. Blocks: runs on the blocking pool.
Result<DictaphoneTokenResponse> mint_dictaphone_token(Dictation& app);

// Sends the recorder's new audio every feeder interval while the stream is Active for `session`.
// Runs on the session's sequence.
boost::asio::awaitable<void> run_audio_feeder(Dictation& app, std::uint64_t session);
// One tick, on the sequence: sends the recording's pieces that arrived since the last one and
// advances the cursor to their end. False when the feeder should stop.
bool feed_audio_tick(Dictation& app, std::uint64_t session);

// Hands `samples` to the stream in order, in pieces of at most kMaxSendSamples.
void send_in_pieces(stt::DictationStream& stream, std::span<const float> samples);

}  // namespace fenlo::dictation
