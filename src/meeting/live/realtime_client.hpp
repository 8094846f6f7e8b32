// The service's realtime-session API as one stateless client: create a live session, send an
// audio batch, stop the session, read a recording's notebook for the live notes, post the notes
// as notebook context and move the notebook into a folder. Each call makes exactly one request
// through the caller's `ApiClient` and blocks until it ends (run it on the blocking pool); the
// callers decide on retries and log. `read_api_response` is the rule every realtime call of the
// app follows to turn an answer into its body text or a status error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/connection.hpp"
#include "meeting/live/realtime_records.hpp"
#include "net/http_client.hpp"

namespace fenlo::meeting::live {

inline constexpr std::chrono::seconds kNotebookRequestTimeout{10};
inline constexpr std::string_view kLiveNotesKind = "live_notes";
inline constexpr std::string_view kLiveNotesName = "Anteckningar";

// A status error (made only by read_api_response) carries the status; a plain error does not.
struct RealtimeApiError {
  std::string message;
  std::optional<std::uint16_t> status;
  bool operator==(const RealtimeApiError&) const = default;
};
template <typename T>
using RealtimeResult = std::expected<T, RealtimeApiError>;

// "{base}/api{path}".
std::string realtime_url(const api::ApiClient& api, std::string_view path);

// The body text for a 2xx status; otherwise "{label} {status line} — {body}" with the status.
RealtimeResult<std::string> read_api_response(std::string_view label, const net::Response& answer);
// The same for a send that failed while reading the body: the body counts as empty.
RealtimeResult<std::string> read_api_response(std::string_view label,
                                              const std::expected<net::Response, net::SendError>& sent,
                                              std::string_view request_failed);

RealtimeResult<RealtimeSession> create_session(const api::ApiClient& api, const RealtimeSessionRequest& request);
// The ignored flag: true only for an object whose `ignored` is the JSON value true.
RealtimeResult<bool> send_audio(const api::ApiClient& api, std::string_view session_id, std::string_view audio,
                                std::uint32_t chunk_index, std::uint32_t chunk_count);
// The answer's `audioComplete`, true only for the JSON value true.
RealtimeResult<bool> stop_realtime_session(const api::ApiClient& api, std::string_view session_id, bool fallback_mode,
                                           bool diarization_clean, bool audio_complete);
// Whether the notebook's context list already holds the live notes.
Result<bool> read_recording_notebook(const api::ApiClient& api, std::string_view notebook_id);
RealtimeResult<void> move_recording_notebook(const api::ApiClient& api, std::string_view notebook_id,
                                             std::string_view folder_prefix);

// The answers' readers, on the body text alone.
bool read_audio_answer_ignored(std::string_view body);
RealtimeResult<bool> read_stop_answer(std::string_view body);
Result<bool> read_notebook_answer(std::string_view body);

// The notes of a recording as context of its notebook. `metadata` is written as given.
Result<void> add_notebook_context(const api::ApiClient& api, std::string_view notebook_id, std::string_view identifier,
                                  bool is_owner, const nlohmann::ordered_json& metadata);
// The live notes' metadata: kind, meeting_id, name, text, in this order.
nlohmann::ordered_json live_notes_metadata(std::string_view meeting_id, std::string_view notes);

}  // namespace fenlo::meeting::live
