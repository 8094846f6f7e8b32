// The realtime speech-to-text link: the wire codec (URL, outgoing frames, incoming messages and
// what to do about error frames, PCM16) and the session client that owns one WebSocket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace fenlo::stt {

inline constexpr std::string_view kScribeModel = "scribe_v2_realtime";
inline constexpr std::string_view kScribeAudioFormat = "pcm_16000";
inline constexpr std::string_view kScribePath = "/v1/speech-to-text/realtime";
// The service's EU data-residency realtime host.
inline constexpr std::string_view kScribeHost = "api.eu.residency.elevenlabs.io";
// Test-only: "host:port" of a plain-WebSocket stand-in for the service, read once at start.
inline constexpr const char* kTestHostVariable = "FENLO_TEST_STT_HOST";
inline constexpr std::size_t kOutboxCapacity = 256;

// ---- Codec --------------------------------------------------------------------------------


// The handshake target: the endpoint path followed by the query, parameters in the wire order.
std::string scribe_target(std::string_view token, const std::optional<std::string>& language,
                          const std::vector<std::string>& secondary_languages,
                          bool include_language_detection);

// Mono samples to 16-bit little-endian PCM: clamped, scaled by 32767, truncated; NaN gives 0.
std::vector<std::uint8_t> convert_f32_to_pcm16(std::span<const float> samples);
// 16-bit samples as the little-endian bytes the service is sent.
std::vector<std::uint8_t> pcm16_bytes(std::span<const std::int16_t> samples);

// The compact JSON text frames the pump sends.
std::string audio_chunk_frame(std::span<const std::uint8_t> pcm);
std::string commit_frame();

struct ScribeWord {
  std::string text;
  std::optional<double> start;
  std::optional<double> end;
  std::optional<std::string> type;
  std::optional<double> logprob;
  bool operator==(const ScribeWord&) const = default;
};

struct ScribeCommitted {
  std::optional<double> start_time;
  std::optional<double> end_time;
  std::string text;
  std::vector<ScribeWord> words;
  std::optional<std::string> language_code;
  bool operator==(const ScribeCommitted&) const = default;
};

enum class ScribeFrameAction { Reconnect, Fatal, Ignore, TranscriptLost };
std::string_view action_name(ScribeFrameAction action);

struct SessionStarted {
  std::optional<std::string> session_id;
};
struct PartialTranscript {
  std::optional<std::string> text;
  std::optional<bool> final;
};
struct CommittedTranscript {
  std::optional<std::string> text;
  std::optional<double> start_time;
  std::optional<double> end_time;
};
struct CommittedTranscriptWithTimestamps {
  std::optional<std::string> text;
  std::optional<double> start_time;
  std::optional<double> end_time;
  std::optional<std::vector<ScribeWord>> words;
  std::optional<std::string> language_code;
};
struct OtherOrError {
  std::string message_type;
};
using IncomingMsg = std::variant<SessionStarted, PartialTranscript, CommittedTranscript,
                                 CommittedTranscriptWithTimestamps, OtherOrError>;

// Strict reading: one JSON object, string "message_type", listed fields of their type (null is
// absent), no key twice anywhere.
Result<IncomingMsg> parse_incoming_msg(std::string_view frame);

// The action for a message type (compared after ASCII lower-casing).
ScribeFrameAction classify_message_type(std::string_view message_type);

using CommittedCallback = std::function<void(ScribeCommitted)>;
using PartialCallback = std::function<void(std::string)>;
using ErrorCallback = std::function<void(ScribeFrameAction, std::string)>;
using CloseCallback = std::function<void(bool)>;

void handle_scribe_frame(std::string_view frame, const CommittedCallback& on_committed,
                         const PartialCallback& on_partial, const ErrorCallback& on_error);
void classify_scribe_error_frame(std::string_view frame, const ErrorCallback& on_error);

// A token reply of the service: the token and the languages to use with it.
struct ScribeTokenRecord {
  std::string token;
  std::optional<std::string> language;
  std::vector<std::string> secondary_languages;
};
using ElevenLabsToken = ScribeTokenRecord;
using DictaphoneTokenResponse = ScribeTokenRecord;
Result<ScribeTokenRecord> read_scribe_token_record(std::string_view body);

// A connect error as users and logs may see it: the token never appears, neither as given nor
// percent-encoded nor as any `token=` query value.
std::string redact_connect_error(std::string_view text, std::string_view token);

// The debug forms log lines show: Some("sv") / None, and ["en", "de"].
std::string debug_optional(const std::optional<std::string>& value);
std::string debug_list(const std::vector<std::string>& values);

// ---- Session client -----------------------------------------------------------------------

struct ScribeLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds send{5'000};
  std::chrono::milliseconds commit{5'000};
  std::chrono::milliseconds close{5'000};
};

// Where sessions connect. The default is the service over TLS with the system's trust store.
struct ScribeEndpoint {
  std::string host{kScribeHost};
  std::string port = "443";
  bool tls = true;
  // Trust anchors for TLS; null means the system's default verify paths.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
  ScribeLimits limits;

  // The service, or a plain-WebSocket host:port when the test-only variable is set.
  static ScribeEndpoint from_environment();
  // Parses "host:port" for a plain WebSocket (no TLS).
  static Result<ScribeEndpoint> plain(std::string_view host_port);
};

struct ScribeCallbacks {
  CommittedCallback on_committed;
  PartialCallback on_partial;
  ErrorCallback on_error;
  CloseCallback on_close;
};

namespace detail {
struct ScribeShared;
}

// One open session. Move-only; dropping it aborts a pump that still runs (no closing handshake,
// no on_close).
class ScribeSession {
 public:
  explicit ScribeSession(std::shared_ptr<detail::ScribeShared> shared);
  ScribeSession(ScribeSession&&) noexcept = default;
  ScribeSession& operator=(ScribeSession&& other) noexcept;
  ScribeSession(const ScribeSession&) = delete;
  ScribeSession& operator=(const ScribeSession&) = delete;
  ~ScribeSession();

  bool ended() const;
  bool close_requested() const;
  bool server_closed() const;
  const std::shared_ptr<detail::ScribeShared>& shared() const { return shared_; }

 private:
  void abort();
  std::shared_ptr<detail::ScribeShared> shared_;
};

boost::asio::awaitable<Result<ScribeSession>> connect_scribe(
    ScribeEndpoint endpoint, std::string token, std::optional<std::string> language,
    std::vector<std::string> secondary_languages, ScribeCallbacks callbacks,
    bool include_language_detection);

boost::asio::awaitable<Result<void>> commit_scribe(ScribeSession& session);

// True when the pump ended in time and the service had sent its close frame.
boost::asio::awaitable<bool> close_scribe(ScribeSession& session);

// Queues one audio chunk without waiting; "scribe outbox: {}" when the queue is full or closed.
Result<void> send_scribe_audio_chunk(ScribeSession& session, std::vector<std::uint8_t> audio);

}  // namespace fenlo::stt
