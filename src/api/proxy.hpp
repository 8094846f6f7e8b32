// The API proxy: the web interface's calls to the service, sent by the core on allowed hosts only,
// and the host rules sign-in shares (allowed URLs, building a service URL from base and path).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "api/connection.hpp"
#include "net/http_client.hpp"
#include "base/result.hpp"

namespace fenlo::api {

inline constexpr std::string_view kApiHostNotAllowed = "API host is not allowed";

// The command's arguments after the bridge decoded them.
struct ProxyRequest {
  std::string method;
  std::string path;
  std::optional<nlohmann::json> body;  // null counts as absent
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> base_url;
  bool fresh_connection = false;
};

struct ProxyResponse {
  std::uint16_t status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};
nlohmann::ordered_json to_json(const ProxyResponse& response);

// "{base}/api{path}" from a trimmed base (the built-in default when absent or blank), parsed and
// checked against the allow-list.
Result<boost::urls::url> resolve_api_url(const ApiConnection& connection,
                                         std::optional<std::string_view> base,
                                         std::string_view path);
// https on a service domain or a subdomain of one, or exactly the origin of the built-in default
// or of the configured base URL.
bool is_allowed_api_url(const ApiConnection& connection, const boost::urls::url_view& url);
// 150 s for note transformations, 60 s for everything else.
std::chrono::seconds select_proxy_timeout(std::string_view path);

// The two proxy clients of the process, each built by its first user. Owned by the app context.
class ApiProxy {
 public:
  explicit ApiProxy(const ApiConnection& connection, HttpTrust trust = {});

  // Blocking: the command runs it on the blocking pool.
  Result<ProxyResponse> proxy_api_request(const ProxyRequest& request);

  // Keeps idle connections for reuse (also used by the code exchange of sign-in).
  const net::Client& pooled_client();
  // Opens a new connection for every request.
  const net::Client& fresh_client();
  const ApiConnection& connection() const { return connection_; }

 private:
  const ApiConnection& connection_;
  HttpTrust trust_;
  std::once_flag pooled_once_;
  std::once_flag fresh_once_;
  std::optional<net::Client> pooled_;
  std::optional<net::Client> fresh_;
};

}  // namespace fenlo::api
