/*
 * Sends the web interface's service calls from the core. Base and path first become a URL, the URL
 * must match the allow-list and the method must be a valid token; only then does one of two lazily
 * built clients send the request. The answer is reduced to status, decoded text and printable
 * headers. The allow-list reads the shared connection at each check, so a base URL set later
 * counts from the next request on.
 */
#include "api/proxy.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/log.hpp"
#include "net/web_url.hpp"

namespace fenlo::api {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The root locale keeps the result independent of the user's language; under Turkish rules the i
// of "delete-it" would become a dotted capital and the method would no longer be a valid token.
std::string unicode_upper(std::string_view s) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  text.toUpper(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

net::Client build_proxy_client(bool pooled, const HttpTrust& trust, std::stop_token stop) {
  net::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(60);
  options.pool_connections = pooled;
  options.keepalive_probes = pooled;
  options.ca_file = trust.ca_file;
  options.stop = std::move(stop);
  return net::Client::build_with_fallback(std::move(options));
}

}  // namespace

nlohmann::ordered_json to_json(const ProxyResponse& response) {
  nlohmann::ordered_json j;
  j["status"] = response.status;
  j["body"] = response.body;
  j["headers"] = nlohmann::ordered_json::object();
  for (const auto& [name, value] : response.headers) j["headers"][name] = value;
  return j;
}

bool is_allowed_api_url(const ApiConnection& connection, const boost::urls::url_view& url) {
  std::string scheme = ascii_lower(url.scheme());
  if (scheme != "https" && scheme != "http") return false;
  if (scheme == "https" && url.has_authority() && !url.encoded_host().empty()) {
    std::string host = ascii_lower(url.encoded_host());
    for (std::string_view domain : kServiceDomains) {
      if (host == domain) return true;
      // Asks for a dot before the domain and at least one character before that dot.
      // "api.fenlo.app" has 13 characters and the domain 9, so index 3 is the dot and the host
      // passes; in "myfenlo.app" index 1 is "y", so it does not.
      if (host.size() > domain.size() + 1 && host.ends_with(domain) &&
          host[host.size() - domain.size() - 1] == '.') {
        return true;
      }
    }
  }
  // Plain http gets in only by this comparison of whole origins; a candidate that does not parse
  // is skipped.
  net::Origin origin = net::origin_of(url);
  for (const std::string& candidate : {std::string(kDefaultServiceOrigin), connection.get_api_base_url(),
                                       connection.test_service_origin().value_or(std::string())}) {
    auto parsed = net::parse_web_url(candidate);
    if (parsed && net::origin_of(*parsed) == origin) return true;
  }
  return false;
}

Result<boost::urls::url> resolve_api_url(const ApiConnection& connection,
                                         std::optional<std::string_view> base,
                                         std::string_view path) {
  // A base made of slashes alone shrinks to nothing and selects the default. The path is appended
  // as given and needs its own leading slash: "/notes" ends the URL in "/api/notes", while "notes"
  // would end it in "/apinotes".
  std::string_view trimmed = base ? trim_unicode_whitespace(*base) : std::string_view{};
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string root = trimmed.empty() ? std::string(kDefaultServiceOrigin) : std::string(trimmed);
  auto url = net::parse_web_url(fmt::format("{}/api{}", root, path));
  if (!url) return fail("invalid API URL: " + url.error());
  if (!is_allowed_api_url(connection, *url)) {
    logger("fenlo_lib::auth_server")->warn("[auth] refused API request to an untrusted host");
    return fail(std::string(kApiHostNotAllowed));
  }
  return url;
}

std::chrono::seconds select_proxy_timeout(std::string_view path) {
  // Query and fragment are cut first, so "/notes/42/transform?x=1" still gets 150 s.
  // "/notes/transform" matches too, its middle slash serving both prefix and suffix.
  std::string_view bare = path.substr(0, path.find_first_of("?#"));
  bool transform = bare.starts_with("/notes/") && bare.ends_with("/transform") &&
                   bare.size() >= std::string_view("/notes/transform").size();
  return transform ? std::chrono::seconds(150) : std::chrono::seconds(60);
}

ApiProxy::ApiProxy(const ApiConnection& connection, HttpTrust trust)
    : connection_(connection), trust_(std::move(trust)) {}

// call_once lets concurrent first users share one build. The stop token comes from the connection,
// so stop_transfers reaches this client whether it was built before or after the stop.
const net::Client& ApiProxy::pooled_client() {
  std::call_once(pooled_once_, [&] {
    pooled_.emplace(build_proxy_client(true, trust_, connection_.transfers_stop_token()));
  });
  return *pooled_;
}

const net::Client& ApiProxy::fresh_client() {
  std::call_once(fresh_once_, [&] {
    fresh_.emplace(build_proxy_client(false, trust_, connection_.transfers_stop_token()));
  });
  return *fresh_;
}

Result<ProxyResponse> ApiProxy::proxy_api_request(const ProxyRequest& request) {
  std::optional<std::string_view> base;
  if (request.base_url) base = *request.base_url;
  auto url = resolve_api_url(connection_, base, request.path);
  if (!url) return fail(url.error());

  std::string method = unicode_upper(request.method);
  if (!net::valid_header_name(method)) {  // a method is an HTTP token, like a header name
    return fail(fmt::format("invalid method {}: {}", request.method, "invalid HTTP method"));
  }

  // A copy: the call holds its own share of the pool.
  const net::Client client = request.fresh_connection ? fresh_client() : pooled_client();
  net::Request out;
  out.method = method;
  out.url = std::string(url->buffer());
  // Uses the path as given: in the full URL "/api" stands ahead of it, and the prefix "/notes/"
  // would not match.
  out.timeout = select_proxy_timeout(request.path);
  out.headers = request.headers;
  if (request.body && !request.body->is_null()) {
    // The replace handler turns invalid UTF-8 into the replacement character; the default one
    // would throw.
    out.body = request.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Names compare without case, so a caller's "content-type" is kept and no second one is added.
    bool has_type = false;
    for (const auto& [name, value] : request.headers) {
      if (ascii_lower(name) == "content-type") has_type = true;
    }
    if (!has_type) out.headers.emplace_back("Content-Type", "application/json");
  }

  auto sent = client.send(out);
  if (!sent) {
    if (sent.error().stage == net::SendError::Stage::body) {
      return fail("failed to read response body: " + sent.error().message);
    }
    return fail(fmt::format("HTTP request failed ({}): {}", out.url, sent.error().message));
  }

  ProxyResponse response;
  response.status = static_cast<std::uint16_t>(sent->status);
  std::string content_type;
  bool have_type = false;
  for (const auto& [name, value] : sent->headers) {
    // Noted ahead of the printable test: the first Content-Type steers the decoding even when its
    // value is left out of the answer.
    if (!have_type && ascii_lower(name) == "content-type") {
      content_type = value;
      have_type = true;
    }
    bool printable = std::all_of(value.begin(), value.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return c == '\t' || (c >= 32 && c <= 126);
    });
    if (printable) response.headers[ascii_lower(name)] = value;
  }
  response.body = net::decode_text(sent->body, content_type);
  return response;
}

}  // namespace fenlo::api
