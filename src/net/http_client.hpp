// The HTTP client every service call of the core goes through: libcurl with TLS verification on,
// per-request time-outs, an optional shared connection pool, and redirects followed only within
// the request's own origin (so a bearer token never travels to a host nobody allowed).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace fenlo::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent as given, in this order; nothing is added but curl's Accept and Host
  std::optional<std::string> body;
  // Replaces the client's overall time-out for this request, redirects included.
  std::optional<std::chrono::milliseconds> timeout;
  // Told of every piece of a 2xx answer's body as it arrives (the body is still collected): its length and
  // the size the server announced (Content-Length), none when it announced none.
  std::function<void(std::size_t piece, std::optional<std::uint64_t> announced)> on_body_piece;
  // Streaming: told of the answer's head once it is complete (after followed redirects), then of each
  // piece of its body as it arrives; the body is not collected then. Either returning false ends the
  // transfer (the send fails at the body stage).
  std::function<bool(const Response& head)> on_head;
  std::function<bool(std::string_view piece)> on_body_data;
  // Ends the transfer once stop is requested (checked at least once a second, also while connecting).
  std::stop_token stop;
};

struct Response {
  unsigned status = 0;
  Headers headers;   // as received, in order, values as raw bytes
  std::string body;  // raw bytes
  std::string url;   // the URL that answered, after followed redirects
  // The last value of a header (case-insensitive name).
  std::optional<std::string> header(std::string_view name) const;
};

// Where a send failed: before the response head was complete, or while reading the body.
struct SendError {
  enum class Stage { request, body };
  Stage stage = Stage::request;
  std::string message;
  unsigned status = 0;  // the status of the head when the body failed
};

struct ClientOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> timeout;  // whole exchange; none: no limit
  bool pool_connections = true;  // false: a new connection per request, closed after it
  // Probe idle pooled connections: TCP keep-alive after 10 s idle every 5 s, and HTTP/2 PING
  // upkeep every 10 s when the connection is next touched.
  bool keepalive_probes = false;
  std::string ca_file;  // PEM bundle to trust instead of the system's; verification stays on
  int max_redirects = 10;
  // A read limit: the exchange fails once less than one byte per second arrived for this long.
  std::optional<std::chrono::seconds> low_speed_time;
  // Ends every transfer of the client once stop is requested, as Request::stop does for one:
  // quit stops what is in flight before the parts the calls use go.
  std::stop_token stop;
};

class Client {
 public:
  // Refuses options libcurl cannot take (a connect time-out beyond its range). An overall
  // time-out of any length is kept: one longer than libcurl holds is counted by the client.
  static Result<Client> build(ClientOptions options);
  // `build`, and when libcurl refuses those options, the nearest it accepts: connecting bounded
  // to 10 s, then without connection pooling. A client that can hang forever would hold a
  // dictation or a command forever, so a limit is kept.
  static Client build_with_fallback(ClientOptions options);
  // Safe to call from several threads at once; blocks until the exchange ends. The transfer
  // holds its own share of the connection pool and a copy of the options, so the client may go
  // while it runs.
  std::expected<Response, SendError> send(const Request& request) const;
  const ClientOptions& options() const { return options_; }

 private:
  struct Pool;
  ClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

// A body as text, decoded with the charset named in `content_type` (UTF-8 when none is named or
// the name is unknown); undecodable sequences become U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view content_type);

// "400 Bad Request": the status and its standard reason phrase.
std::string status_line(unsigned status);

// Whether a header name is an HTTP token and a value holds no control bytes but tab.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

// A received head's "Name: value" line as the name and the value without its surrounding white
// space and line end; nothing for a line without a colon.
std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line);

}  // namespace fenlo::net
