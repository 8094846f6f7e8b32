// The live transcription connection of a recording: opening it with a replay of the audio the
// transcript does not cover yet, the four callbacks tied to the connection's generation, the
// reconnect task with its back-off and sign-in pause, the service heartbeat, and the language
// codes the speech-to-text service takes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "meeting/live/audio_batches.hpp"
#include "meeting/live/realtime_client.hpp"
#include "meeting/live/session.hpp"
#include "stt/codec.hpp"

namespace fenlo::meeting::live {

// The language of a reconnect whose live session kept none (every recording start keeps its own).
inline constexpr std::string_view kDefaultScribeLanguage = "sv";
inline constexpr std::chrono::milliseconds kReconnectFirstWait{1'000};
inline constexpr std::chrono::milliseconds kReconnectMaxWait{30'000};
inline constexpr std::chrono::seconds kHeartbeatInterval{30};

// Exactly the three lower-case letters of a known language become its two-letter code; every
// other text is returned unchanged.
std::string to_scribe_language_code(std::string_view code);

// min(30,000, 1,000 x 1.5^attempt) ms, truncated.
std::chrono::milliseconds reconnect_wait(std::uint32_t attempt);

// POST /realtime/sessions/{id}/elevenlabs-token; blocks.
RealtimeResult<stt::ScribeTokenRecord> mint_scribe_token(const api::ApiClient& api, std::string_view realtime_session_id);
// POST /realtime/sessions/{id}/heartbeat; blocks.
RealtimeResult<void> post_realtime_heartbeat(const api::ApiClient& api, std::string_view realtime_session_id);

// Opens a connection with a new generation, replays the ring from `replay_start` (when given)
// and installs it in `scribe`; `connected` is set once it is installed. Errors are the client's
// text with the token redacted, or "recording stopped while connecting".
boost::asio::awaitable<Result<void>> connect_live_transcription(LiveFeedContext ctx, std::shared_ptr<LiveSession> live,
                                                                std::string token, std::string language,
                                                                std::vector<std::string> secondary_languages,
                                                                std::optional<double> replay_start);

// Under the `scribe` mutex: hands the ring's audio from `start` on to `connection`. Returns the
// position of the first sample replayed, in seconds (later than `start` when the ring no longer
// reaches back that far).
double replay_audio_after_reconnect(LiveSession& live, stt::ScribeSession& connection, double start);

// The callbacks of one connection, inert once `generation` is no longer current.
stt::ScribeCallbacks live_scribe_callbacks(const LiveFeedContext& ctx, const std::shared_ptr<LiveSession>& live,
                                                  std::uint64_t generation,
                                                  std::shared_ptr<std::atomic<double>> offset);

boost::asio::awaitable<void> run_scribe_reconnect(LiveFeedContext ctx, std::shared_ptr<LiveSession> live);
boost::asio::awaitable<void> run_realtime_heartbeat(LiveFeedContext ctx, std::shared_ptr<LiveSession> live);

}  // namespace fenlo::meeting::live
