/*
 * Turns each API call into one HTTP request and its answer into a typed result. make_request
 * builds the request, the client sends it, and for the session calls read_api_response maps
 * transport and status failures to RealtimeApiError before a reader looks at the body. The
 * notebook read and the context post check the answer themselves and report through the plain
 * Result type. The readers differ in how strictly they treat a malformed body, so a lost body has
 * a different effect from call to call.
 */
#include "meeting/live/realtime_client.hpp"

#include <fmt/format.h>

#include "net/web_url.hpp"

namespace fenlo::meeting::live {

namespace {

using nlohmann::json;

net::Request make_request(const api::ApiClient& api, std::string method, std::string_view path,
                           std::optional<std::string> body) {
  net::Request request;
  request.method = std::move(method);
  request.url = realtime_url(api, path);
  api::apply_api_headers(request, api);
  request.body = std::move(body);
  return request;
}

RealtimeApiError plain(std::string message) { return RealtimeApiError{std::move(message), std::nullopt}; }

// The whole answer is read before the status is looked at; a body that failed to arrive counts
// as empty, and a send that never got a status is the caller's "request failed".
std::expected<net::Response, std::string> received(const std::expected<net::Response, net::SendError>& sent) {
  if (sent) return *sent;
  // A status of 0 means no answer began, so that case falls through to the error. A 503 whose body
  // broke off becomes a 503 with an empty body, and the caller still learns the status.
  if (sent.error().stage == net::SendError::Stage::body && sent.error().status != 0) {
    net::Response empty;
    empty.status = sent.error().status;
    return empty;
  }
  return std::unexpected(sent.error().message);
}

}  // namespace

bool read_audio_answer_ignored(std::string_view body) {
  // With exceptions switched off, a syntax error yields a discarded value, which counts as "not
  // ignored". An empty or odd body after a 2xx status therefore does not turn a delivered batch
  // into a failure.
  auto value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  auto ignored = value.find("ignored");
  return ignored != value.end() && ignored->is_boolean() && ignored->get<bool>();
}

// Stricter than the audio reader: text that is not JSON is an error, while valid JSON of another
// shape means "not complete". So `{` fails, and `[]` or `{"audioComplete": 1}` answers false.
RealtimeResult<bool> read_stop_answer(std::string_view body) {
  json value;
  try {
    value = json::parse(body);
  } catch (const json::exception& e) {  // a syntax error, or a number beyond double (out_of_range)
    return std::unexpected(plain(fmt::format("invalid stop response: {}", e.what())));
  }
  if (!value.is_object()) return false;
  auto complete = value.find("audioComplete");
  return complete != value.end() && complete->is_boolean() && complete->get<bool>();
}

Result<bool> read_notebook_answer(std::string_view body) {
  json value;
  try {
    value = json::parse(body);
  } catch (const json::exception& e) {  // a syntax error, or a number beyond double (out_of_range)
    return fail(fmt::format("parse recording notebook: {}", e.what()));
  }
  // A value that is not an object takes end() as its result, so the one comparison below covers
  // both a wrong top level and a missing key.
  auto context = value.is_object() ? value.find("context") : value.end();
  if (context == value.end() || !context->is_array()) return fail("recording notebook response missing context");
  for (const auto& element : *context) {
    // Entries of an unexpected shape are passed over, not reported, so one odd entry does not hide
    // live notes further down the list.
    if (!element.is_object()) continue;
    auto type = element.find("type");
    if (type == element.end() || *type != "text") continue;
    auto metadata = element.find("metadata");
    if (metadata == element.end() || !metadata->is_object()) continue;
    auto kind = metadata->find("kind");
    // kLiveNotesKind is also what live_notes_metadata writes. Changing it makes notes posted
    // earlier undetectable here.
    if (kind != metadata->end() && *kind == kLiveNotesKind) return true;
  }
  return false;
}

std::string realtime_url(const api::ApiClient& api, std::string_view path) {
  return fmt::format("{}/api{}", api.base_url, path);
}

RealtimeResult<std::string> read_api_response(std::string_view label, const net::Response& answer) {
  if (answer.status >= 200 && answer.status <= 299) return answer.body;
  // This error carries the status, which lets a caller tell a refusal by the service from a
  // request that got no status.
  return std::unexpected(RealtimeApiError{
      fmt::format("{} {} \xE2\x80\x94 {}", label, net::status_line(answer.status), answer.body),
      static_cast<std::uint16_t>(answer.status)});
}

RealtimeResult<std::string> read_api_response(std::string_view label,
                                              const std::expected<net::Response, net::SendError>& sent,
                                              std::string_view request_failed) {
  auto answer = received(sent);
  // No status reached the client, so the error is a plain one. A 2xx answer with a lost body
  // passes on as empty text: send_audio then reports false, while stop_realtime_session fails on
  // parsing it.
  if (!answer) return std::unexpected(plain(fmt::format("{}: {}", request_failed, answer.error())));
  return read_api_response(label, *answer);
}

RealtimeResult<RealtimeSession> create_session(const api::ApiClient& api, const RealtimeSessionRequest& request) {
  auto sent = api.http.send(make_request(api, "POST", "/realtime/sessions", to_json_text(request)));
  auto body = read_api_response("create_session", sent, "create_session request failed");
  if (!body) return std::unexpected(body.error());
  auto session = realtime_session_from_json_text(*body);
  // The status was 2xx here, so the error has none; the body is put into the message to show what
  // could not be read.
  if (!session) return std::unexpected(plain(fmt::format("create_session bad response: {} ({})", session.error(), *body)));
  return *session;
}

RealtimeResult<bool> send_audio(const api::ApiClient& api, std::string_view session_id, std::string_view audio,
                                std::uint32_t chunk_index, std::uint32_t chunk_count) {
  // This json type keeps object keys sorted, so the order written here does not affect the text
  // sent.
  const json body{{"audio", audio}, {"chunkCount", chunk_count}, {"chunkIndex", chunk_index}};
  auto sent = api.http.send(
      make_request(api, "POST", fmt::format("/realtime/sessions/{}/audio", session_id), body.dump()));
  auto text = read_api_response("send_audio", sent, "send_audio request failed");
  if (!text) return std::unexpected(text.error());
  return read_audio_answer_ignored(*text);
}

RealtimeResult<bool> stop_realtime_session(const api::ApiClient& api, std::string_view session_id, bool fallback_mode,
                                           bool diarization_clean, bool audio_complete) {
  const json body{
      {"audioComplete", audio_complete}, {"diarizationClean", diarization_clean}, {"fallbackMode", fallback_mode}};
  auto sent =
      api.http.send(make_request(api, "POST", fmt::format("/realtime/sessions/{}/stop", session_id), body.dump()));
  auto text = read_api_response("stop", sent, "stop request failed");
  if (!text) return std::unexpected(text.error());
  return read_stop_answer(*text);
}

Result<bool> read_recording_notebook(const api::ApiClient& api, std::string_view notebook_id) {
  // A GET without a body: nullopt leaves the request's body unset, unlike an empty string.
  auto request = make_request(api, "GET", fmt::format("/notebooks/{}", notebook_id), std::nullopt);
  request.timeout = kNotebookRequestTimeout;
  auto sent = api.http.send(request);
  // Does not go through `received`, so a body that broke off is an error here even when a status
  // had arrived.
  if (!sent) return fail(fmt::format("read recording notebook: {}", sent.error().message));
  // Only 4xx and 5xx are refused by status. Any other answer goes to the reader, which fails
  // unless it finds a context array.
  if (sent->status >= 400 && sent->status <= 599) {
    return fail(fmt::format("read recording notebook: HTTP status {}", net::status_line(sent->status)));
  }
  return read_notebook_answer(sent->body);
}

RealtimeResult<void> move_recording_notebook(const api::ApiClient& api, std::string_view notebook_id,
                                             std::string_view folder_prefix) {
  const json body{{"folder_prefix", folder_prefix}};
  // The id is percent-encoded so that a character such as `/` stays inside its path segment.
  auto request = make_request(api, "PUT", fmt::format("/notebooks/{}", net::percent_encode(notebook_id)), body.dump());
  request.timeout = kNotebookRequestTimeout;
  // The body text is dropped; a 2xx status alone counts as success.
  auto text = read_api_response("move recording notebook", api.http.send(request), "move recording notebook");
  if (!text) return std::unexpected(text.error());
  return {};
}

nlohmann::ordered_json live_notes_metadata(std::string_view meeting_id, std::string_view notes) {
  nlohmann::ordered_json metadata;
  metadata["kind"] = kLiveNotesKind;
  metadata["meeting_id"] = meeting_id;
  metadata["name"] = kLiveNotesName;
  metadata["text"] = notes;
  return metadata;
}

Result<void> add_notebook_context(const api::ApiClient& api, std::string_view notebook_id, std::string_view identifier,
                                  bool is_owner, const nlohmann::ordered_json& metadata) {
  // Keys in byte order; the metadata keeps the order its maker gave it.
  nlohmann::ordered_json body;
  // ordered_json keeps insertion order, so these assignments fix the order of the keys in the
  // text.
  body["identifier"] = identifier;
  body["isOwner"] = is_owner;
  body["metadata"] = metadata;
  // read_notebook_answer looks for this type together with the metadata's kind, so the two must
  // change together.
  body["type"] = "text";
  auto request =
      make_request(api, "POST", fmt::format("/notebooks/{}/context", notebook_id), body.dump());
  request.timeout = kNotebookRequestTimeout;
  auto sent = api.http.send(request);
  // A 2xx status with a lost body still counts as posted, because the body is used only in the
  // error message.
  auto answer = received(sent);
  if (!answer) return fail(fmt::format("add_notebook_context request failed: {}", answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    return fail(fmt::format("add_notebook_context {} \xE2\x80\x94 {}", net::status_line(answer->status), answer->body));
  }
  return {};
}

}  // namespace fenlo::meeting::live
