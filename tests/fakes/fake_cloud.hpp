// The fake cloud: one loopback server playing the outside services the app talks to (the REST
// API, the speech-to-text WebSocket, the diarization WebSocket and the update channels). Tests
// build one per test,
// add the routes they need and point the code under test at http_url() or https_url().
//
// One ephemeral port on 127.0.0.1 serves plain HTTP and TLS alike (the first bytes of a connection
// tell which). The TLS certificate is issued at start by a throwaway test CA whose PEM file is
// ca_file(): clients trust it by setting it as their CA file, never by turning verification off.
//
// Extending it: a service's fake lives in its own file under tests/fakes/ as a function
// `void install_<service>(FakeCloud&)` declared in its own header; the binary (fake_cloud_main.cpp)
// calls every installer, tests call the ones they need.
//
// Threads: one thread per connection. HTTP handlers run on it; a WebSocket handler runs on its own
// thread and may block in read(); writes are safe from any thread. Every request is recorded
// before routing (faults included), so tests can assert on what the client sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace fenlo::fakes {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // as sent, e.g. "POST"
  std::string target;  // raw request target, path and query
  std::string path;    // target before the first '?'
  std::string query;   // target after the first '?', without it
  Headers headers;     // in the order received, names as sent
  std::string body;
  bool tls = false;
  bool websocket = false;        // an upgrade request
  std::uint64_t connection = 0;  // numbered per accepted connection from 1: shows reuse
  std::map<std::string, std::string> params;  // values of the route's {name} segments

  // First value of a header, name compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  // How many times a header appears (case-insensitive name).
  std::size_t header_count(std::string_view name) const;
  // The decoded fields of an application/x-www-form-urlencoded text (query or body), in order.
  static std::vector<std::pair<std::string, std::string>> form_fields(std::string_view text);
  // A path or one of its segments percent-decoded ("+" stays "+", as it does in a path).
  static std::string path_decode(std::string_view text);
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // Sent with chunked transfer coding, so no Content-Length announces the size.
  bool chunked = false;
  // A streamed answer: after the head (chunked, connection closed at the end) the producer writes
  // the body piece by piece; each write leaves at once and returns false once the client is gone.
  std::function<void(const std::function<bool(std::string_view)>& write)> stream;

  static Response json(const nlohmann::json& value, unsigned status = 200);
  static Response text(std::string body, unsigned status = 200,
                       std::string content_type = "text/plain; charset=utf-8");
  // A 3xx answer pointing at `location`.
  static Response redirect(std::string location, unsigned status = 302);
};

using Handler = std::function<Response(const Request&)>;

// A WebSocket connection as a handler sees it. The handler owns the session while it runs; when
// it returns, the session is closed normally unless it was closed or dropped before.
class WebSocketSession {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };
  virtual ~WebSocketSession() = default;
  // The next message; an error once the peer closed, the socket died or the server stops, or
  // "timeout" when nothing arrived in time (the session stays usable then).
  virtual Result<Message> read(std::chrono::milliseconds timeout = std::chrono::seconds(30)) = 0;
  virtual Result<void> write_text(std::string_view text) = 0;
  virtual Result<void> write_binary(std::string_view data) = 0;
  // Bytes straight onto the transport, bypassing framing: how a test sends a malformed frame.
  virtual Result<void> write_raw(std::string_view bytes) = 0;
  virtual void close(std::uint16_t code = 1000, std::string_view reason = {}) = 0;
  // Cuts the connection without a close frame.
  virtual void drop() = 0;
  // The close code the peer sent, once it did.
  virtual std::optional<std::uint16_t> peer_close_code() const = 0;
};

using WebSocketHandler = std::function<void(const Request&, WebSocketSession&)>;

// A failure switch: what to do instead of (or before) the normal answer.
struct Fault {
  enum class Kind {
    status,     // answer `status` with `body`, the route's handler is not called
    drop,       // read the request, then close the socket without answering
    slow,       // wait `delay`, then answer normally
    malformed,  // answer bytes that are not HTTP, then close
    truncated,  // answer `status` with a body shorter than its Content-Length, then close
  };
  Kind kind = Kind::status;
  unsigned status = 500;
  std::string body;
  std::chrono::milliseconds delay{0};

  static Fault with_status(unsigned status, std::string body = {});
  static Fault drop();
  static Fault slow(std::chrono::milliseconds delay);
  static Fault malformed();
  static Fault truncated(unsigned status, std::string body = {});
};

class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // Makes the test CA and starts listening. Routes may be added before or after.
  Result<void> start();
  // Closes the listener and every open connection and joins their threads. Idempotent.
  void stop();

  std::uint16_t port() const;
  std::string http_url() const;   // "http://127.0.0.1:<port>"
  std::string https_url() const;  // "https://127.0.0.1:<port>" ("https://localhost:<port>" on Windows)
  std::string ca_file() const;    // PEM of the test CA

  // `method` is matched exactly ("*" for any). `pattern` is a path: literal segments, `{name}`
  // segments matching one segment (its value lands in Request::params), and a final `*` matching
  // the rest. A later route for the same method and pattern replaces the earlier one.
  void route(std::string method, std::string pattern, Handler handler);
  void websocket(std::string pattern, WebSocketHandler handler);

  // The next `times` requests matching method and pattern get `fault` (times < 0: all of them).
  void inject(std::string method, std::string pattern, Fault fault, int times = -1);
  void clear_faults();

  std::vector<Request> requests() const;
  std::vector<Request> requests_to(std::string_view path) const;
  void clear_requests();
  // Waits until at least `count` requests were recorded; false when `timeout` passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Matches a route pattern against a path, filling `params`; exposed for tests.
bool match_path(std::string_view pattern, std::string_view path,
                std::map<std::string, std::string>* params);

}  // namespace fenlo::fakes
