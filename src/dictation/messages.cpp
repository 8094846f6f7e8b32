/*
 * Turns the dictation's request records into JSON bodies, posts them and reads the answers back
 * into records. Each response reader supplies its keys, a parallel list of required flags and a
 * switch on the key's index, while read_record does the parsing and the checks they share.
 * Failures come back as the text of a Result. The POST knows nothing of the records: it takes a
 * finished body and returns the decoded text that a reader can parse.
 */
#include "dictation/messages.hpp"

#include <array>

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "base/strict_json.hpp"

namespace fenlo::dictation {
namespace sj = strict_json;

namespace {

// Starting from array() makes an empty list come out as [], where a default-constructed value
// would be written as null.
nlohmann::ordered_json string_list(const std::vector<std::string>& values) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

// The context objects come from the capture as plain JSON; written with their own key order.
nlohmann::ordered_json ordered(const nlohmann::json& value) {
  // Plain nlohmann::json keeps object keys sorted, and the round trip through text carries that
  // order over: an object filled as b, a is written as a, b.
  return nlohmann::ordered_json::parse(value.dump());
}

std::string read_message(const sj::Error& error) { return error.text(); }

// Stores one value in the record. The index is the key's position in the reader's kFields, so the
// array, the required flags and the switch cases must change together.
template <typename Record>
using Reader = std::function<sj::Read<void>(Record&, std::size_t, const sj::Value&)>;

// Checks in a fixed order: valid JSON, an object at the root, the fields that are present, then
// the required ones that are not. The record is returned only after all of them pass, so a caller
// never gets a half-filled one.
template <typename Record, std::size_t N>
Result<Record> read_record(std::string_view body, std::string_view record_name,
                           const std::array<std::string_view, N>& fields,
                           const std::array<bool, N>& required, const Reader<Record>& read_field) {
  auto parsed = sj::parse(body);
  if (!parsed) return fail(read_message(parsed.error()));
  const sj::Value& root = *parsed;
  if (!root.is_object()) return fail(read_message(sj::invalid_type(root, fmt::format("struct {}", record_name))));
  Record record;
  auto seen = sj::read_fields(root, std::span<const std::string_view>(fields),
                              [&](std::size_t index, const sj::Value& value) -> sj::Read<void> {
                                return read_field(record, index, value);
                              });
  if (!seen) return fail(read_message(seen.error()));
  // Stops at the first gap in kFields order: for a polish response the body {} is reported as
  // missing "polished", and "raw" is not mentioned.
  for (std::size_t i = 0; i < N; ++i) {
    if (required[i] && !(*seen)[i]) return fail(read_message(sj::missing_field(root, fields[i])));
  }
  return record;
}

// Lets each switch case be a single return: a good value is moved into the member, a failed read
// leaves the member as it was and passes its error on.
template <typename T>
sj::Read<void> assign(T& out, sj::Read<T> read) {
  if (!read) return std::unexpected(read.error());
  out = std::move(*read);
  return {};
}

sj::Read<std::optional<std::string>> read_optional_string(const sj::Value& v) {
  return sj::read_optional<std::string>(v, sj::read_string);
}

// One item that is not a string fails the whole list, and so does a null in place of the array.
sj::Read<std::vector<std::string>> read_string_list(const sj::Value& v) {
  if (!v.is_array()) return std::unexpected(sj::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : v.items) {
    auto s = sj::read_string(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the key order sent. An
// optional list that is set but empty is still written, as []; only an unset one drops its key.
std::string to_json_text(const PolishRequest& request) {
  nlohmann::ordered_json body;
  body["text"] = request.text;
  body["category"] = request.category;
  body["language"] = request.language;
  if (request.context) body["context"] = ordered(*request.context);
  if (request.session_history) body["session_history"] = string_list(*request.session_history);
  if (request.vocabulary) body["vocabulary"] = string_list(*request.vocabulary);
  return sj::dump(body);
}

// The selected text goes right after the transcribed text to match the record, so a new member
// belongs at its own place here, not at the end.
std::string to_json_text(const SmartRequest& request) {
  nlohmann::ordered_json body;
  body["transcribed_text"] = request.transcribed_text;
  if (request.selected_text) body["selected_text"] = *request.selected_text;
  body["category"] = request.category;
  body["language"] = request.language;
  if (request.context) body["context"] = ordered(*request.context);
  if (request.session_history) body["session_history"] = string_list(*request.session_history);
  if (request.vocabulary) body["vocabulary"] = string_list(*request.vocabulary);
  return sj::dump(body);
}

// Both texts are required even when the service reports an error: a body with only "error" fails
// to read.
Result<PolishResponse> read_polish_response(std::string_view body) {
  static constexpr std::array<std::string_view, 3> kFields{"polished", "raw", "error"};
  return read_record<PolishResponse, 3>(
      body, "PolishResponse", kFields, {true, true, false},
      [](PolishResponse& r, std::size_t i, const sj::Value& v) -> sj::Read<void> {
        switch (i) {
          case 0: return assign(r.polished, sj::read_string(v));
          case 1: return assign(r.raw, sj::read_string(v));
          default: return assign(r.error, read_optional_string(v));
        }
      });
}

// The intent is taken as any string; telling known intents from unknown ones is left to the
// caller.
Result<SmartResponse> read_smart_response(std::string_view body) {
  static constexpr std::array<std::string_view, 4> kFields{"intent", "result_text", "error", "original_text"};
  return read_record<SmartResponse, 4>(
      body, "SmartResponse", kFields, {true, true, false, false},
      [](SmartResponse& r, std::size_t i, const sj::Value& v) -> sj::Read<void> {
        switch (i) {
          case 0: return assign(r.intent, sj::read_string(v));
          case 1: return assign(r.result_text, sj::read_string(v));
          case 2: return assign(r.error, read_optional_string(v));
          default: return assign(r.original_text, read_optional_string(v));
        }
      });
}

// Only the token is required. A missing "secondaryLanguages" leaves the vector empty, so callers
// need no separate case for it.
Result<DictaphoneTokenResponse> read_token_response(std::string_view body) {
  static constexpr std::array<std::string_view, 3> kFields{"token", "language", "secondaryLanguages"};
  return read_record<DictaphoneTokenResponse, 3>(
      body, "DictaphoneTokenResponse", kFields, {true, false, false},
      [](DictaphoneTokenResponse& r, std::size_t i, const sj::Value& v) -> sj::Read<void> {
        switch (i) {
          case 0: return assign(r.token, sj::read_string(v));
          case 1: return assign(r.language, read_optional_string(v));
          default: return assign(r.secondary_languages, read_string_list(v));
        }
      });
}

// The session token is fetched anew for each call, and without one the call fails before any
// network work. Failures are then sorted by how far the exchange got: no response, a status
// outside 2xx, or a 2xx whose body broke off.
Result<std::string> post_dictaphone(const api::ApiConnection& api, const api::HttpTrust& trust, std::string_view path,
                                    std::string body, std::chrono::milliseconds timeout) {
  auto token = api.get_session_token();
  if (!token) return fail(token.error());
  api::ApiClient client{*token, api.get_api_version(), api.get_api_base_url(), std::nullopt,
                   api::build_http_client(timeout, trust, api.transfers_stop_token()), &api};
  net::Request request;
  request.method = "POST";
  // The path must start with a slash, as the constants do: kTokenPath gives the base URL followed
  // by /api/dictaphone/token.
  request.url = fmt::format("{}/api{}", client.base_url, path);
  api::apply_api_headers(request, client);
  request.body = std::move(body);
  auto sent = client.http.send(request);
  // Has to come before the status is read, since a request that failed at this stage has no
  // response head to take one from.
  if (!sent && sent.error().stage == net::SendError::Stage::request) {
    return fail("HTTP request failed: " + sent.error().message);
  }
  // A body that broke off still has the status of its head, which decides the error.
  unsigned status = sent ? sent->status : sent.error().status;
  // A 500 whose body broke off is reported here with its status and an empty text; a 200 that
  // broke off passes this test and fails at the next one.
  if (status < 200 || status > 299) {
    std::string text;
    if (sent) text = net::decode_text(sent->body, sent->header("Content-Type").value_or(""));
    return fail(fmt::format("{} returned {}: {}", path, net::status_line(status), text));
  }
  if (!sent) return fail("Failed to parse response: " + sent.error().message);
  return net::decode_text(sent->body, sent->header("Content-Type").value_or(""));
}

}  // namespace fenlo::dictation
