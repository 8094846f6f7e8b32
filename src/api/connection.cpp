/*
 * Holds the service address, API version and session token behind mutexes, and builds HTTP clients
 * and request headers from them. An API client is a snapshot of those values plus a pointer back
 * to the connection, so each request can pick up a newer token that belongs to the same recording
 * owner. Owners are read from the token's payload: strict base64url decoding, then a streaming
 * JSON reader that rejects duplicate or mistyped ownership keys. The connection must therefore
 * outlive the clients built from it.
 */
#include "api/connection.hpp"

#include <array>
#include <climits>

#include <cstdlib>

#include <fmt/format.h>

#include "base/log.hpp"
#include "net/web_url.hpp"

namespace fenlo::api {
namespace {

using nlohmann::json;

// Reads the four ownership keys of a top-level object, refusing a second occurrence of any of
// them and any value of the wrong kind; every other key and nested value is skipped.
class OwnerReader final : public nlohmann::json_sax<json> {
 public:
  // Succeeds only when all four values were seen, so an object that merely lacks one fails with
  // the same message as a malformed one.
  Result<RecordingOwner> result() const {
    if (failed_ || !user_id_ || !workspace_id_ || !tenant_id_ || !backend_public_url_) {
      return fail(std::string(kTokenMissingOwnership));
    }
    return RecordingOwner{*user_id_, *workspace_id_, *tenant_id_, *backend_public_url_};
  }

  bool null() override { return scalar(Kind::other); }
  bool boolean(bool) override { return scalar(Kind::other); }
  bool number_integer(number_integer_t v) override {
    return scalar(Kind::integer, static_cast<std::int64_t>(v));
  }
  // The parser reports non-negative integers here and negative ones through number_integer. A
  // value above INT64_MAX would not survive the cast, so it counts as the wrong kind:
  // 9223372036854775808 is refused as a user_id but ignored under an unrelated key.
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) return scalar(Kind::other);
    return scalar(Kind::integer, static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
  bool string(string_t& v) override { return scalar(Kind::string, 0, &v); }
  bool binary(binary_t&) override { return scalar(Kind::other); }
  // The check has to come before the depth is raised, since value_allowed looks only at depth 1.
  // An object given as the value of an ownership key is refused there, while one under another key
  // is entered and skipped.
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      top_is_object_ = true;
    } else if (!value_allowed(Kind::other)) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  // Unlike an object, an array is refused at depth 0, because the document itself must be an
  // object.
  bool start_array(std::size_t) override {
    if (depth_ == 0 || !value_allowed(Kind::other)) return fail_now();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Nested keys are not recorded, so a user_id inside another object neither fills the slot nor
    // counts as a duplicate.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail_now();
  }

 private:
  // Separates just the two kinds an ownership value may have; floats, booleans, null, binary and
  // containers all count as other.
  enum class Kind { integer, string, other };

  bool fail_now() {
    failed_ = true;
    return false;
  }

  // Checks a value that sits directly in the top-level object under the current key.
  bool value_allowed(Kind kind, std::int64_t number = 0, const std::string* text = nullptr) {
    if (depth_ != 1) return true;
    // A slot that is already filled marks a repeated key, so {"user_id":1,"user_id":2} fails at
    // the second value where an ordinary parse would quietly keep one of them.
    auto take_int = [&](std::optional<std::int64_t>& slot) {
      if (slot || kind != Kind::integer) return false;
      slot = number;
      return true;
    };
    // Dereferencing text is valid because Kind::string comes only from string(), which passes the
    // address of its value along.
    auto take_text = [&](std::optional<std::string>& slot) {
      if (slot || kind != Kind::string) return false;
      slot = *text;
      return true;
    };
    if (key_ == "user_id") return take_int(user_id_);
    if (key_ == "workspace_id") return take_int(workspace_id_);
    if (key_ == "tenant_id") return take_text(tenant_id_);
    if (key_ == "backend_public_url") return take_text(backend_public_url_);
    return true;
  }

  bool scalar(Kind kind, std::int64_t number = 0, const std::string* text = nullptr) {
    if (depth_ == 0) return fail_now();  // the document is not an object
    return value_allowed(kind, number, text) || fail_now();
  }

  // Zero before the document opens, 1 directly inside the top-level object and more inside nested
  // values.
  int depth_ = 0;
  bool top_is_object_ = false;
  bool failed_ = false;
  std::string key_;
  std::optional<std::int64_t> user_id_;
  std::optional<std::int64_t> workspace_id_;
  std::optional<std::string> tenant_id_;
  std::optional<std::string> backend_public_url_;
};

// Returns the character's 6-bit value, or -1 for anything outside the URL alphabet, including '+',
// '/' and the padding '='.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string trim_base_url(std::optional<std::string> value, bool* empty) {
  *empty = true;
  if (!value) return {};
  std::string_view v = trim_unicode_whitespace(*value);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  *empty = v.empty();
  return std::string(v);
}

}  // namespace

// An ordered object keeps the keys in the order they are added, where the plain json type would
// sort them.
nlohmann::ordered_json to_json(const RecordingOwner& owner) {
  nlohmann::ordered_json j;
  j["user_id"] = owner.user_id;
  j["workspace_id"] = owner.workspace_id;
  j["tenant_id"] = owner.tenant_id;
  j["backend_public_url"] = owner.backend_public_url;
  return j;
}

Result<RecordingOwner> recording_owner_from_json_text(std::string_view text) {
  OwnerReader reader;
  // The parse returns false both for bad syntax and when the reader's callbacks refuse a value,
  // and it also rejects text after the closing brace. Callers get one message for all of these.
  bool ok = json::sax_parse(text.begin(), text.end(), &reader);
  if (!ok) return fail(std::string(kTokenMissingOwnership));
  return reader.result();
}

// ---- stored connection values ----

void ApiConnection::set_api_base_url(std::optional<std::string> value) {
  bool empty = true;
  std::string trimmed = trim_base_url(std::move(value), &empty);
  // Trimming is done before the lock is taken, so the mutex covers just the assignment.
  std::lock_guard lock(base_mutex_);
  if (empty) {
    base_url_.reset();
  } else {
    base_url_ = std::move(trimmed);
  }
}

std::string ApiConnection::get_api_base_url() const {
  std::lock_guard lock(base_mutex_);
  // The default is applied on reading, so an unset address stays distinguishable inside the object
  // from one set to the same text. The value is copied out while the lock is held.
  return base_url_ ? *base_url_ : std::string(kDefaultServiceOrigin);
}

void ApiConnection::set_api_version(std::optional<std::string> value) {
  std::string version(kDefaultApiVersion);
  if (value) {
    std::string_view trimmed = trim_unicode_whitespace(*value);
    if (!trimmed.empty()) version = std::string(trimmed);
  }
  // The address, version and token each have their own mutex, so reading them one after another
  // gives no joint snapshot if a setter runs in between.
  std::lock_guard lock(version_mutex_);
  version_ = std::move(version);
}

std::string ApiConnection::get_api_version() const {
  std::lock_guard lock(version_mutex_);
  return version_;
}

void ApiConnection::set_session_token(std::optional<std::string> value) {
  std::lock_guard lock(token_mutex_);
  // An empty token means signed out. Other text is stored untouched, without the trimming that the
  // address and version get.
  if (!value || value->empty()) {
    token_.reset();
  } else {
    token_ = std::move(value);
  }
}

Result<std::string> ApiConnection::get_session_token() const {
  std::lock_guard lock(token_mutex_);
  if (!token_) return fail(std::string(kNotSignedIn));
  return *token_;
}

bool ApiConnection::has_session_token() const {
  std::lock_guard lock(token_mutex_);
  return token_.has_value();
}

void set_fenlo_api_base(ApiConnection& connection, std::optional<std::string> base_url) {
  connection.set_api_base_url(std::move(base_url));
}

void set_fenlo_api_version(ApiConnection& connection, std::optional<std::string> version) {
  connection.set_api_version(std::move(version));
}

void set_fenlo_session_token(ApiConnection& connection, HistoryAccountSwitch& history,
                             std::optional<std::string> token) {
  // The history is switched before the new token becomes visible to requests. The order also
  // matters for the argument itself: moving the token into the connection first would leave the
  // history with a moved-from value.
  history.switch_history_account(token);
  connection.set_session_token(std::move(token));
}

// ---- clients and headers ----

net::Client build_http_client(std::chrono::nanoseconds timeout, const HttpTrust& trust, std::stop_token stop) {
  // Rounds up, so 1.5 ms becomes 2 ms and a timeout below one millisecond does not collapse to
  // zero.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  net::ClientOptions options;
  options.timeout = ms;
  options.ca_file = trust.ca_file;
  options.stop = std::move(stop);
  return net::Client::build_with_fallback(std::move(options));
}

Result<ApiClient> build_api_client(const ApiConnection& connection, std::string token,
                                   std::string api_version, const HttpTrust& trust) {
  net::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(30);
  options.ca_file = trust.ca_file;
  options.stop = connection.transfers_stop_token();
  auto http = net::Client::build(options);
  if (!http) return fail("failed to build http client: " + http.error());
  // The token is moved into the client here, so the owner is decoded from client.token below. A
  // token that cannot be decoded is no error: the client is returned without an owner and then
  // sticks to its own token.
  ApiClient client{std::move(token), std::move(api_version), connection.get_api_base_url(),
                   std::nullopt, std::move(*http), &connection};
  if (auto owner = decode_recording_owner_from_token(client.token)) client.owner = std::move(*owner);
  return client;
}

void apply_api_headers(net::Request& request, const ApiClient& client) {
  // Chosen anew for each request, so a long-lived client follows a token renewed after it was
  // built. The headers are appended, not replaced, so call this once per request.
  std::string token = select_token_for_recording_owner(client);
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.headers.emplace_back("Version", client.api_version);
  request.headers.emplace_back("X-Client-Type", "desktop");
  request.headers.emplace_back("Content-Type", "application/json");
}

// The stored token wins only if it belongs to the client's owner. If the client was built for user
// 1 and the stored token is a newer one with the same four owner fields, the newer one is used; if
// it names user 2, cannot be decoded or is absent, the client keeps its own.
std::string select_token_for_recording_owner(const ApiClient& client) {
  std::optional<std::string> stored;
  if (client.connection != nullptr) {
    if (auto token = client.connection->get_session_token()) stored = std::move(*token);
  }
  if (!client.owner || !stored) return client.token;
  if (*stored == client.token) return *stored;
  auto owner = decode_recording_owner_from_token(*stored);
  if (!owner) return client.token;
  return *owner == *client.owner ? *stored : client.token;
}

std::optional<std::string> decode_base64url_strict(std::string_view text) {
  // A single leftover character carries 6 bits, too few for a byte, so no valid unpadded text has
  // this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    // At most 12 pending bits matter at any time; older ones shift out of the unsigned accumulator
    // harmlessly. "TWE" gives 18 bits, which are the bytes "Ma" and two zero bits left over, while
    // "TWF" leaves 01 and is refused below.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The last character's unused low bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Takes the part between the first and second dot, or everything after the first if there is no
// second: both "a.b.c" and "a.b" yield "b".
Result<RecordingOwner> decode_recording_owner_from_token(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return fail(std::string(kInvalidAccountToken));
  std::string_view payload = token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  auto bytes = decode_base64url_strict(payload);
  if (!bytes) return fail(std::string(kInvalidAccountToken));
  auto owner = recording_owner_from_json_text(*bytes);
  if (!owner) return owner;
  std::string& url = owner->backend_public_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = "https://" + url;
  return owner;
}

Result<std::string> loopback_service_origin(std::string_view text) {
  auto url = net::parse_web_url(text);
  if (!url) return fail(url.error());
  net::Origin origin = net::origin_of(*url);
  if (origin.scheme != "http" && origin.scheme != "https") return fail("expected an http or https URL");
  if (origin.host != "127.0.0.1" && origin.host != "localhost" && origin.host != "[::1]") {
    return fail("expected a loopback host (127.0.0.1, localhost or [::1])");
  }
  return fmt::format("{}://{}:{}", origin.scheme, origin.host, origin.port);
}

// An unset variable, an empty one and a rejected value all give no origin; only the rejected value
// is logged, so a mistyped setting can be noticed.
std::optional<std::string> test_service_origin_from_environment() {
  const char* value = std::getenv(kTestServiceOriginVariable);
  if (!value || !*value) return std::nullopt;
  auto origin = loopback_service_origin(value);
  if (!origin) {
    logger("fenlo_lib::auth_server")->warn("[auth] ignoring {}: {}", kTestServiceOriginVariable, origin.error());
    return std::nullopt;
  }
  logger("fenlo_lib::auth_server")->warn("[auth] test mode: trusting the service stand-in at {}", *origin);
  return *origin;
}

}  // namespace fenlo::api
