// The service connection: base URL, API version and session token handed over by the web
// interface, the context a run of service calls is built from, the common request headers, the
// token choice for jobs that outlive a token renewal, and the account a token belongs to.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "base/result.hpp"
#include "platform/text.hpp"

namespace fenlo::api {

// Constants of the service deployment, shared by the API client, sign-in and the API proxy.
inline constexpr std::string_view kDefaultServiceOrigin = "https://api.fenlo.app";
inline constexpr std::string_view kServiceDomains[2] = {"fenlo.app", "fenlo.io"};
inline constexpr std::string_view kDefaultApiVersion = "8.0.0";

inline constexpr std::string_view kNotSignedIn = "Not signed in";
inline constexpr std::string_view kInvalidAccountToken = "invalid account token";
inline constexpr std::string_view kTokenMissingOwnership = "account token missing recording ownership";

// The account a session token belongs to.
struct RecordingOwner {
  std::int64_t user_id = 0;
  std::int64_t workspace_id = 0;
  std::string tenant_id;
  std::string backend_public_url;
  bool operator==(const RecordingOwner&) const = default;
};
nlohmann::ordered_json to_json(const RecordingOwner& owner);
// All four keys required, each once; other keys ignored; integers only, within 64 bits signed.
Result<RecordingOwner> recording_owner_from_json_text(std::string_view text);

// What switching the dictation history to a token's account needs; the history store provides it.
class HistoryAccountSwitch {
 public:
  virtual ~HistoryAccountSwitch() = default;
  virtual void switch_history_account(const std::optional<std::string>& token) = 0;
};

// The three stored connection values, each behind its own lock, never written to disk. Owned by
// the app context for the whole process.
class ApiConnection {
 public:
  ApiConnection() = default;
  // `test_service_origin`: one more origin the proxy and sign-in may reach, for runs against a
  // loopback stand-in of the service (see `test_service_origin_from_environment`).
  explicit ApiConnection(std::optional<std::string> test_service_origin)
      : test_service_origin_(std::move(test_service_origin)) {}
  const std::optional<std::string>& test_service_origin() const { return test_service_origin_; }

  void set_api_base_url(std::optional<std::string> value);
  // The stored base URL, or the built-in default service origin.
  std::string get_api_base_url() const;
  void set_api_version(std::optional<std::string> value);
  std::string get_api_version() const;
  void set_session_token(std::optional<std::string> value);
  Result<std::string> get_session_token() const;
  bool has_session_token() const;

  // Ends every service call in flight and each one started later (quit: before the parts the
  // calls use are freed). The clients built over this connection carry the token.
  void stop_transfers() { transfers_.request_stop(); }
  std::stop_token transfers_stop_token() const { return transfers_.get_token(); }

 private:
  std::stop_source transfers_;
  // Fixed at construction: read without a lock.
  std::optional<std::string> test_service_origin_;
  mutable std::mutex base_mutex_;
  std::optional<std::string> base_url_;
  mutable std::mutex version_mutex_;
  std::string version_{kDefaultApiVersion};
  mutable std::mutex token_mutex_;
  std::optional<std::string> token_;
};

// Test runs only: the service stand-in the demo and the real-app tests start on loopback is not
// on the built-in list of service hosts, and before sign-in the interface has handed over no base
// that names it, so every request to it would be refused. `FENLO_TEST_SERVICE_ORIGIN` names it;
// only an http(s) origin on a loopback host is taken, so the variable cannot send a session
// token to another machine.
inline constexpr const char* kTestServiceOriginVariable = "FENLO_TEST_SERVICE_ORIGIN";
Result<std::string> loopback_service_origin(std::string_view url);
std::optional<std::string> test_service_origin_from_environment();

// Command bodies; the bridge decodes their single optional string argument.
void set_fenlo_api_base(ApiConnection& connection, std::optional<std::string> base_url);
void set_fenlo_api_version(ApiConnection& connection, std::optional<std::string> version);
// The history follows the token's account before the token is stored, on every call.
void set_fenlo_session_token(ApiConnection& connection, HistoryAccountSwitch& history,
                             std::optional<std::string> token);

// The context of one run of service calls. It does not follow later changes of the stored
// values, except the token that select_token_for_recording_owner picks per request. `connection`
// is the app context's, which outlives every job.
struct ApiClient {
  std::string token;
  std::string api_version;
  std::string base_url;
  std::optional<RecordingOwner> owner;
  net::Client http;
  const ApiConnection* connection = nullptr;
};

// Where the core's HTTP clients trust certificates from: empty for the system's store (tests set
// the fake cloud's CA).
struct HttpTrust {
  std::string ca_file;
};

// Never fails: when the requested settings are refused, a client with the requested time-out
// and a 10 s connect time-out is returned instead.
net::Client build_http_client(std::chrono::nanoseconds timeout, const HttpTrust& trust = {},
                               std::stop_token stop = {});
Result<ApiClient> build_api_client(const ApiConnection& connection, std::string token,
                                   std::string api_version, const HttpTrust& trust = {});
// Adds Authorization, Version, X-Client-Type and Content-Type, in this order.
void apply_api_headers(net::Request& request, const ApiClient& client);
std::string select_token_for_recording_owner(const ApiClient& client);
Result<RecordingOwner> decode_recording_owner_from_token(std::string_view token);

// Strict unpadded base64url (RFC 4648, "-" and "_"): "=", an impossible length or non-zero unused
// bits in the last character make the text invalid.
std::optional<std::string> decode_base64url_strict(std::string_view text);

// The platform layer's White_Space trim, for the service calls and the rooms built on them.
using platform::trim_unicode_whitespace;

}  // namespace fenlo::api
