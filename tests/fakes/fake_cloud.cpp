/*
 * Runs a scriptable HTTP, HTTPS and WebSocket server on one loopback port. An accept thread gives
 * each connection its own worker thread, which detects TLS and then loops over requests: each is
 * recorded, checked against the injected faults, and passed to a WebSocket or HTTP handler.
 * Routes, faults, recordings and open sockets sit in Impl behind one mutex, which is released
 * before a handler runs. A WebSocket adds an I/O thread, so that handlers can use blocking calls
 * over asynchronous operations. Stopping cuts the sockets first and joins the threads afterwards,
 * since blocked reads would otherwise never return.
 */
#include "fakes/fake_cloud.hpp"

#include "fakes/cut_socket.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "fakes/test_ca.hpp"
#include "support/temp_dir.hpp"

namespace fenlo::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Compares header names without regard to case. The casts matter because std::tolower is undefined
// for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Keeps empty segments, so slashes count: "/a/b" gives "", "a", "b" and "/a/" gives "", "a", "".
// The views point into the caller's text and must not outlive it.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // "<=" lets a trailing slash, or an empty path, still produce its last empty segment.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits is kept as it is.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (plus_is_space && c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, which is "/". The result is not scanned again, so "%2541"
      // becomes "%41" and not "A".
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string form_decode(std::string_view text) { return percent_decode(text, true); }

// The status code and the length are both not numbers, so a client's HTTP parser fails on the very
// first line.
constexpr std::string_view kMalformedAnswer =
    "HTTP/1.1 2x0 NOT\r\nContent-Length: banana\r\n\x01\x02\x03\r\n\r\n{\"trunc";

}  // namespace

// ---- value types ----------------------------------------------------------------------------

std::optional<std::string> Request::header(std::string_view name) const {
  // The first match wins when a header is repeated; header_count tells whether it was.
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t Request::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

// Keeps order and duplicates. Splitting comes before decoding, so an encoded "&" or "=" stays
// inside its value. "a=b=c&d" gives ("a", "b=c") and ("d", ""), since only the first "="
// separates.
std::vector<std::pair<std::string, std::string>> Request::form_fields(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  // Without this, the loop would report one field with an empty name for an empty text.
  if (text.empty()) return out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view field = text.substr(start, amp - start);
    std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(field), "");
    } else {
      out.emplace_back(form_decode(field.substr(0, eq)), form_decode(field.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return out;
}

// In a path "+" is an ordinary character, unlike in a form.
std::string Request::path_decode(std::string_view text) { return percent_decode(text, false); }

Response Response::json(const nlohmann::json& value, unsigned status) {
  return Response{status, {{"Content-Type", "application/json"}}, value.dump()};
}

Response Response::text(std::string body, unsigned status, std::string content_type) {
  return Response{status, {{"Content-Type", std::move(content_type)}}, std::move(body)};
}

Response Response::redirect(std::string location, unsigned status) {
  return Response{status, {{"Location", std::move(location)}}, {}};
}

Fault Fault::with_status(unsigned status, std::string body) {
  return Fault{Kind::status, status, std::move(body), {}};
}
Fault Fault::drop() { return Fault{Kind::drop, 0, {}, {}}; }
Fault Fault::slow(std::chrono::milliseconds delay) { return Fault{Kind::slow, 0, {}, delay}; }
Fault Fault::malformed() { return Fault{Kind::malformed, 0, {}, {}}; }
Fault Fault::truncated(unsigned status, std::string body) {
  return Fault{Kind::truncated, status, std::move(body), {}};
}

// Compares segment by segment. "{name}" captures one segment, still percent-encoded, and a final
// "*" takes the rest of the path. A "*" elsewhere in the pattern is literal text.
bool match_path(std::string_view pattern, std::string_view path,
                std::map<std::string, std::string>* params) {
  auto pat = split_path(pattern);
  auto segs = split_path(path);
  std::map<std::string, std::string> found;
  std::size_t i = 0;
  for (; i < pat.size(); ++i) {
    if (pat[i] == "*" && i + 1 == pat.size()) {
      if (params) *params = std::move(found);
      return i < segs.size();
    }
    if (i >= segs.size()) return false;
    std::string_view p = pat[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      // A placeholder needs text, so "/meeting/{id}" does not match "/meeting/".
      if (segs[i].empty()) return false;
      found.emplace(std::string(p.substr(1, p.size() - 2)), std::string(segs[i]));
    } else if (p != segs[i]) {
      return false;
    }
  }
  // Segments left over mean that the path is longer than the pattern.
  if (i != segs.size()) return false;
  if (params) *params = std::move(found);
  return true;
}

// ---- the server -----------------------------------------------------------------------------

struct FakeCloud::Impl {
  // Routes are tried in the order they were added and the first match answers; the method "*"
  // accepts any method.
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  struct WsRoute {
    std::string pattern;
    WebSocketHandler handler;
  };
  struct FaultRule {
    std::string method;
    std::string pattern;
    Fault fault;
    // Requests this rule still applies to. A negative number never counts down, so the rule stays
    // until the faults are cleared.
    int remaining;
  };
  // Each connection has its own io_context, so running it for one WebSocket does not execute
  // another connection's work.
  struct Connection {
    std::unique_ptr<asio::io_context> ioc;  // declared first: outlives the socket
    tcp::socket socket;
  };
  struct Worker {
    std::thread thread;
    // Shared by the thread, which sets it as its last step, and the list entry, which the accept
    // loop polls.
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Guards the routes, faults, recorded requests, stopping flag, open sockets and worker list.
  // Handlers must run without it, because they may call back into the server.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request was recorded, or the server stops
  std::vector<Route> routes;
  std::vector<WsRoute> ws_routes;
  std::vector<FaultRule> faults;
  std::vector<Request> recorded;
  bool started = false;
  bool stopping = false;
  std::map<std::uint64_t, int> open_fds;  // connection id -> socket, to cut them on stop
  std::uint64_t next_connection = 0;
  std::list<Worker> workers;

  asio::io_context accept_ioc;
  std::optional<tcp::acceptor> acceptor;
  std::thread accept_thread;
  std::optional<asio::ssl::context> tls{std::in_place, asio::ssl::context::tls_server};
  std::filesystem::path temp_dir;
  std::string ca_path;
  std::uint16_t port = 0;

  void accept_loop();
  void serve(std::unique_ptr<Connection> conn, std::uint64_t id);
  template <class Stream>
  void serve_http(Stream& stream, beast::flat_buffer& buffer, std::uint64_t id, bool is_tls,
                  int fd, asio::io_context& ioc);
  template <class Stream>
  void serve_websocket(Stream& stream, const http::request<http::string_body>& raw,
                       const Request& request, const WebSocketHandler& handler, int fd,
                       asio::io_context& ioc);

  // Uses up one application of the first rule that matches, so a later rule for the same path
  // waits until the earlier one is spent. With a count of 2, the first request leaves 1 and the
  // second removes the rule.
  std::optional<Fault> take_fault(const Request& r) {
    std::lock_guard lock(mutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if ((it->method == "*" || it->method == r.method) && match_path(it->pattern, r.path, nullptr)) {
        // Copied before the erase, which destroys the rule.
        Fault f = it->fault;
        if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
        return f;
      }
    }
    return std::nullopt;
  }

  // Returns a copy of the handler, so it can run after the lock is released and stays valid if the
  // route is replaced meanwhile.
  std::optional<Handler> find_route(Request& r) {
    std::lock_guard lock(mutex);
    for (const auto& route : routes) {
      std::map<std::string, std::string> params;
      if ((route.method == "*" || route.method == r.method) &&
          match_path(route.pattern, r.path, &params)) {
        r.params = std::move(params);
        return route.handler;
      }
    }
    return std::nullopt;
  }

  // As find_route, but the pattern alone decides; the method is not compared.
  std::optional<WebSocketHandler> find_ws_route(Request& r) {
    std::lock_guard lock(mutex);
    for (const auto& route : ws_routes) {
      std::map<std::string, std::string> params;
      if (match_path(route.pattern, r.path, &params)) {
        r.params = std::move(params);
        return route.handler;
      }
    }
    return std::nullopt;
  }

  // Called before a route is looked up, so the recorded copy has no path parameters.
  void record(const Request& r) {
    std::lock_guard lock(mutex);
    recorded.push_back(r);
    changed.notify_all();
  }

  // Sleeps `delay` unless the server stops first; false when it stops.
  bool pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    // Recording a request signals the same condition; the predicate sends such a wake-up back to
    // sleep for the remaining time.
    return !changed.wait_for(lock, delay, [&] { return stopping; });
  }

  void forget_fd(std::uint64_t id) {
    std::lock_guard lock(mutex);
    open_fds.erase(id);
  }
};

void FakeCloud::Impl::accept_loop() {
  for (;;) {
    // The accepted socket is tied to this context, so it has to exist before the accept.
    auto conn_ioc = std::make_unique<asio::io_context>();
    error_code ec;
    tcp::socket socket = acceptor->accept(*conn_ioc, ec);
    // Held until the worker is listed. Either stop() finds this socket in open_fds and cuts it, or
    // the loop sees the stopping flag here; no connection can slip between the two.
    std::lock_guard lock(mutex);
    if (stopping) return;
    if (ec) {
      // These errors mean that the acceptor itself is unusable. Others concern a single connection
      // attempt, and the loop tries again.
      if (ec == asio::error::invalid_argument || ec == asio::error::bad_descriptor) return;
      continue;
    }
    // Finished connections are joined here so a long-running binary does not pile up threads.
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        // Joining under the mutex cannot deadlock, because a worker takes no lock after setting
        // its flag.
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    std::uint64_t id = ++next_connection;
    open_fds[id] = socket.native_handle();
    auto conn = std::make_unique<Connection>(Connection{std::move(conn_ioc), std::move(socket)});
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back(Worker{std::thread([this, c = std::move(conn), id, done]() mutable {
                               serve(std::move(c), id);
                               done->store(true);
                             }),
                             done});
  }
}

void FakeCloud::Impl::serve(std::unique_ptr<Connection> conn, std::uint64_t id) {
  // Kept for cutting the socket from outside its I/O calls, as Session::drop does.
  const int fd = conn->socket.native_handle();
  beast::flat_buffer buffer;
  error_code ec;
  // Detection reads from the socket into the buffer without consuming anything. The buffer is
  // therefore passed along on both paths, or the first bytes of the request would be lost.
  bool is_tls = beast::detect_ssl(conn->socket, buffer, ec);
  if (!ec) {
    if (is_tls) {
      // The TLS stream only refers to the socket; the connection keeps owning it.
      asio::ssl::stream<tcp::socket&> stream(conn->socket, *tls);
      // The detector's bytes are the start of the ClientHello; the engine takes them all.
      stream.handshake(asio::ssl::stream_base::server, buffer.data(), ec);
      if (!ec) {
        // The handshake has used these bytes. Left in place, they would be parsed as the start of
        // an HTTP request.
        buffer.consume(buffer.size());
        serve_http(stream, buffer, id, true, fd, *conn->ioc);
        stream.shutdown(ec);
      }
    } else {
      serve_http(conn->socket, buffer, id, false, fd, *conn->ioc);
    }
  }
  // Must precede the close: afterwards the system may give the same number to another socket, and
  // stop() would cut that one.
  forget_fd(id);
  // Errors are ignored from here on, since the peer may be gone already.
  conn->socket.shutdown(tcp::socket::shutdown_both, ec);
  conn->socket.close(ec);
}

// The head, then each piece as its own chunk the moment it is written.
template <class Stream>
bool stream_answer(Stream& stream, const Response& response) {
  // Written by hand, because the answer's length is unknown until the stream callback has
  // returned.
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status,
                                 std::string_view(http::obsolete_reason(http::int_to_status(response.status))));
  for (const auto& [name, value] : response.headers) head += fmt::format("{}: {}\r\n", name, value);
  head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  error_code ec;
  asio::write(stream, asio::buffer(head), ec);
  if (ec) return false;
  bool open = true;
  response.stream([&](std::string_view piece) {
    // An empty chunk would end the body in chunked encoding, so empty pieces are skipped. The
    // returned flag tells the producer whether the peer can still be written to.
    if (!open || piece.empty()) return open;
    // Chunk sizes are hexadecimal: a piece of 26 bytes is announced as "1a".
    std::string chunk = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    asio::write(stream, asio::buffer(chunk), ec);
    open = !ec;
    return open;
  });
  // The zero-length chunk marks a complete body; it is left out when a write has failed.
  if (open) asio::write(stream, asio::buffer(std::string_view("0\r\n\r\n")), ec);
  // The head announced "Connection: close", so even a complete answer ends the connection.
  return false;
}

// Serves requests until the peer leaves, an answer forbids reuse, or a fault or WebSocket ends the
// connection. The buffer lives outside the loop because one read may already hold the start of the
// next request.
template <class Stream>
void FakeCloud::Impl::serve_http(Stream& stream, beast::flat_buffer& buffer, std::uint64_t id,
                                 bool is_tls, int fd, asio::io_context& ioc) {
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Replaces Beast's much smaller default limit for request bodies. Beyond 256 MiB the read
    // fails and the connection ends without an answer.
    parser.body_limit(256 * 1024 * 1024);
    error_code ec;
    http::read(stream, buffer, parser, ec);
    // The peer's normal close, a socket cut by stop() and an unparsable request all end here.
    if (ec) return;
    const auto& raw = parser.get();

    Request request;
    request.method = std::string(raw.method_string());
    request.target = std::string(raw.target());
    // Without a "?", q is npos and the path is the whole target. The path stays percent-encoded,
    // and routes are matched in that form.
    auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& field : raw) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = raw.body();
    request.tls = is_tls;
    request.websocket = ws::is_upgrade(raw);
    request.connection = id;
    // Comes before the faults, so tests can also count requests that were dropped or refused.
    record(request);

    // Sends one response and returns whether another request may follow on this connection.
    auto answer = [&](const Response& response) {
      if (response.stream) return stream_answer(stream, response);
      http::response<http::string_body> res;
      res.version(raw.version());
      res.result(response.status);
      // insert keeps repeated names as separate header lines, where set would overwrite the
      // earlier one.
      for (const auto& [name, value] : response.headers) res.insert(name, value);
      res.body() = response.body;
      res.keep_alive(raw.keep_alive());
      res.prepare_payload();
      // Has to follow prepare_payload, which sets a Content-Length for this body and would undo
      // the chunked encoding.
      if (response.chunked) res.chunked(true);
      error_code wec;
      http::write(stream, res, wec);
      return !wec && raw.keep_alive();
    };

    // A fault comes before the route lookup, so it also works on paths that have no route. All
    // kinds except slow replace the handler's answer.
    if (auto fault = take_fault(request)) {
      switch (fault->kind) {
        case Fault::Kind::drop:
          // Nothing is written; returning makes serve() close the connection.
          return;
        case Fault::Kind::malformed: {
          error_code wec;
          asio::write(stream, asio::buffer(kMalformedAnswer.data(), kMalformedAnswer.size()), wec);
          return;
        }
        case Fault::Kind::truncated: {
          // Promises 100 bytes more than it sends. With the body "abc" the length says 103, three
          // bytes follow, and the client sees the connection end in the middle of the body.
          const std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n\r\n", fault->status,
                                               fault->body.size() + 100);
          error_code wec;
          asio::write(stream, asio::buffer(head + fault->body), wec);
          return;
        }
        case Fault::Kind::status:
          if (!answer(Response::text(fault->body, fault->status))) return;
          // Continues the request loop, not the switch: the connection stays usable after a
          // scripted status.
          continue;
        case Fault::Kind::slow:
          // After the delay the request is answered normally, unless the server stopped in the
          // meantime.
          if (!pause(fault->delay)) return;
          break;
      }
    }

    // An upgrade request without a matching WebSocket route is treated as plain HTTP and normally
    // ends in the 404 below.
    if (request.websocket) {
      if (auto handler = find_ws_route(request)) {
        serve_websocket(stream, raw, request, *handler, fd, ioc);
        // The stream no longer speaks HTTP after the WebSocket, so the loop cannot go on.
        return;
      }
    }
    Response response;
    if (auto handler = find_route(request)) {
      // Handlers run on the connection's thread without the server's lock. Two connections can be
      // in the same handler at once, so state shared between calls needs its own protection. A
      // standard exception becomes a 500 that shows its text to the client.
      try {
        response = (*handler)(request);
      } catch (const std::exception& e) {
        response = Response::text(fmt::format("fake handler threw: {}", e.what()), 500);
      }
    } else {
      response =
          Response::text(fmt::format("no route for {} {}", request.method, request.path), 404);
    }
    if (!answer(response)) return;
  }
}

namespace {

// Gives a handler blocking reads and writes. The I/O thread alone runs the socket's asynchronous
// operations and reports through the inbox and flags under mutex_, while the handler's thread
// waits on changed_.
template <class WsStream>
class Session final : public WebSocketSession {
 public:
  Session(WsStream& ws, asio::io_context& ioc, int fd) : ws_(ws), ioc_(ioc), fd_(fd) {}

  // Keeps one read pending by starting the next from each completion. Beast handles pings and
  // close frames only while a read is active, so this must go on even when the handler is not
  // reading.
  void start_reading() {
    ws_.async_read(buffer_, [this](error_code ec, std::size_t) {
      std::lock_guard lock(mutex_);
      if (ec) {
        closed_ = true;
        error_ = ec == ws::error::closed ? "closed by peer" : ec.message();
        if (ec == ws::error::closed) peer_code_ = static_cast<std::uint16_t>(ws_.reason().code);
        changed_.notify_all();
        return;
      }
      inbox_.push_back(Message{beast::buffers_to_string(buffer_.data()), ws_.got_binary()});
      // Without this, the next message would be appended to the current one.
      buffer_.consume(buffer_.size());
      changed_.notify_all();
      // Fine with the lock held: Beast does not call a completion handler from inside the starting
      // call.
      start_reading();
    });
  }

  Result<Message> read(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return !inbox_.empty() || closed_; });
    // Queued messages come before the closed state, so what the peer sent before closing is still
    // delivered. A timeout changes nothing, and the caller may read again.
    if (!inbox_.empty()) {
      Message m = std::move(inbox_.front());
      inbox_.pop_front();
      return m;
    }
    if (closed_) return fail(error_);
    return fail("timeout");
  }

  Result<void> write_text(std::string_view text) override { return write(text, false); }
  Result<void> write_binary(std::string_view data) override { return write(data, true); }

  // Writes below the WebSocket layer, so the bytes reach the peer without a frame header. This
  // lets a test send broken frames.
  Result<void> write_raw(std::string_view bytes) override {
    std::string copy(bytes);
    return on_io([this, copy](auto done) {
      asio::async_write(ws_.next_layer(), asio::buffer(copy),
                        [done, keep = copy](error_code ec, std::size_t) { done(ec); });
    });
  }

  void close(std::uint16_t code, std::string_view reason) override {
    std::string why(reason);
    (void)on_io([this, code, why](auto done) {
      ws_.async_close(ws::close_reason(static_cast<ws::close_code>(code), why), [done](error_code ec) { done(ec); });
    });
    // Set even when closing failed, so that serve_websocket does not send a second close.
    local_closed_ = true;
  }

  // Ends the connection without a close frame, which the peer sees as a lost connection.
  void drop() override {
    cut_socket(fd_);
    local_closed_ = true;
  }

  // Empty while the connection is open and when it ended without a closing handshake.
  std::optional<std::uint16_t> peer_close_code() const override {
    std::lock_guard lock(mutex_);
    return peer_code_;
  }

  bool closed_locally() const { return local_closed_; }

  bool wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closed_; });
  }

  // Called once the I/O thread has left run(), when no completion can arrive any more. It releases
  // waiting readers and writers and keeps an error that the read reported earlier.
  void io_finished() {
    std::lock_guard lock(mutex_);
    io_done_ = true;
    closed_ = true;
    if (error_.empty()) error_ = "connection ended";
    changed_.notify_all();
  }

 private:
  Result<void> write(std::string_view data, bool binary) {
    std::string copy(data);
    return on_io([this, copy, binary](auto done) {
      // The mode belongs to the stream and not to one message, so it is set on the I/O thread
      // right before its own write.
      ws_.binary(binary);
      ws_.async_write(asio::buffer(copy), [done, keep = copy](error_code ec, std::size_t) {
        done(ec);
      });
    });
  }

  // Runs an asynchronous operation on the connection's I/O thread and waits for it. Writes are
  // serialised because the stream allows one write in flight.
  template <class Start>
  Result<void> on_io(Start start) {
    // Held until the operation ends, so a second writer waits here. It is taken before mutex_, and
    // that order must stay.
    std::lock_guard write_lock(write_mutex_);
    struct Outcome {
      bool done = false;
      error_code ec;
    };
    // Shared, because the completion may still arrive after the wait below has timed out and this
    // function has returned.
    auto outcome = std::make_shared<Outcome>();
    auto done = [this, outcome](error_code ec) {
      std::lock_guard lock(mutex_);
      outcome->done = true;
      outcome->ec = ec;
      changed_.notify_all();
    };
    // Posted rather than called, so that the stream is touched only on the I/O thread.
    asio::post(ioc_, [start, done] { start(done); });
    std::unique_lock lock(mutex_);
    bool finished = changed_.wait_for(lock, std::chrono::seconds(30),
                                      [&] { return outcome->done || io_done_; });
    if (!finished) return fail("write timed out");
    // An operation that finished is judged by its own result, even if the connection ended right
    // after it.
    if (!outcome->done) return fail("connection ended");
    if (outcome->ec) return fail(outcome->ec.message());
    return {};
  }

  WsStream& ws_;
  asio::io_context& ioc_;
  int fd_;
  mutable std::mutex mutex_;
  std::mutex write_mutex_;
  std::condition_variable changed_;
  std::deque<Message> inbox_;
  beast::flat_buffer buffer_;
  bool closed_ = false;
  bool io_done_ = false;
  // Atomic because it is read and written without mutex_.
  std::atomic<bool> local_closed_{false};
  std::string error_;
  std::optional<std::uint16_t> peer_code_;
};

}  // namespace

// Runs the handler on the connection's thread with a second thread for I/O. The socket, session
// and guard are locals used by that thread, so it has to be joined before this function returns.
template <class Stream>
void FakeCloud::Impl::serve_websocket(Stream& stream, const http::request<http::string_body>& raw,
                                      const Request& request, const WebSocketHandler& handler,
                                      int fd, asio::io_context& ioc) {
  ws::stream<Stream&> socket(stream);
  error_code ec;
  socket.accept(raw, ec);
  if (ec) return;
  Session<ws::stream<Stream&>> session(socket, ioc, fd);
  // Keeps run() going after the last read has ended, so that writes posted later still get
  // executed.
  auto guard = asio::make_work_guard(ioc);
  asio::post(ioc, [&] { session.start_reading(); });
  std::thread io([&] {
    ioc.run();
    session.io_finished();
  });
  try {
    handler(request, session);
  } catch (const std::exception&) {
    // A handler that throws cuts the connection, so the client sees a failure and not a normal
    // close.
    session.drop();
  }
  // 1000 is the normal closure code; a handler that closed or dropped the session itself is left
  // alone.
  if (!session.closed_locally()) session.close(1000, {});
  // A peer that never answers the close frame must not keep the connection thread forever.
  if (!session.wait_closed(std::chrono::seconds(3))) cut_socket(fd);
  // Releasing the guard has to come first: run() would not return while it exists, and the join
  // would wait forever.
  guard.reset();
  io.join();
}

// ---- FakeCloud ------------------------------------------------------------------------------

FakeCloud::FakeCloud() : impl_(std::make_shared<Impl>()) {}

// The threads use Impl through a plain pointer, so they must have ended before it is destroyed.
FakeCloud::~FakeCloud() { stop(); }

// Works once per object: started stays set after stop(), so a second start fails.
Result<void> FakeCloud::start() {
  auto& d = *impl_;
  if (d.started) return fail("fake cloud already started");
  auto certs = make_test_certificates();
  if (!certs) return fail(certs.error());

  d.temp_dir = fenlo::test::make_temp_folder("fenlo-fake-cloud-");
  if (d.temp_dir.empty()) return fail("could not create a temporary folder");
  d.ca_path = (d.temp_dir / "ca.pem").string();
  {
    std::ofstream out(d.ca_path, std::ios::binary);
    out << certs->ca_pem;
    if (!out) return fail("could not write " + d.ca_path);
  }

  error_code ec;
  d.tls->use_certificate_chain(asio::buffer(certs->server_cert_pem), ec);
  if (!ec) d.tls->use_private_key(asio::buffer(certs->server_key_pem), asio::ssl::context::pem, ec);
  if (ec) return fail("TLS setup: " + ec.message());

  d.acceptor.emplace(d.accept_ioc);
  // Port 0 lets the system pick a free port, which is read back after binding. Servers in parallel
  // tests therefore do not collide.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  d.acceptor->open(endpoint.protocol(), ec);
  if (!ec) d.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) d.acceptor->bind(endpoint, ec);
  if (!ec) d.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen on 127.0.0.1: " + ec.message());
  d.port = d.acceptor->local_endpoint().port();
  d.started = true;
  // The socket is already listening, so clients may connect as soon as start() returns, even
  // before this thread runs.
  d.accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
  return {};
}

// Further calls return at once. It waits for running handlers and must not be called from one, as
// it would then join its own thread.
void FakeCloud::stop() {
  auto& d = *impl_;
  std::list<Impl::Worker> workers;
  {
    std::lock_guard lock(d.mutex);
    if (!d.started || d.stopping) return;
    d.stopping = true;
    // Makes blocked reads and writes fail, and the notification below ends slow faults, so the
    // workers can finish.
    for (const auto& [id, fd] : d.open_fds) cut_socket(fd);
    d.changed.notify_all();
  }
  // Wakes the blocking accept.
  wake_accept(d.acceptor->native_handle(), d.port);
  // Once this thread has ended, no new worker can appear and the list taken next is complete.
  if (d.accept_thread.joinable()) d.accept_thread.join();
  {
    std::lock_guard lock(d.mutex);
    workers.swap(d.workers);
  }
  // Joined without the mutex, because each worker still needs it in forget_fd.
  for (auto& w : workers) w.thread.join();
  error_code ec;
  d.acceptor->close(ec);
  std::error_code fec;
  // The overload with an error code does not throw for file errors, which matters as the
  // destructor runs this too.
  std::filesystem::remove_all(d.temp_dir, fec);
}

// Zero until start() has succeeded. Both URLs below use this one port, since each connection is
// checked for TLS.
std::uint16_t FakeCloud::port() const { return impl_->port; }
std::string FakeCloud::http_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
std::string FakeCloud::https_url() const {
#ifdef _WIN32
  // Schannel does not match an IP address against the certificate's names: the DNS name it carries.
  return fmt::format("https://localhost:{}", impl_->port);
#else
  return fmt::format("https://127.0.0.1:{}", impl_->port);
#endif
}
std::string FakeCloud::ca_file() const { return impl_->ca_path; }

// The same method and pattern replace the handler in place and keep its position, so a test can
// override a default. Patterns are compared as text: "/a/{id}" and "/a/{key}" are two routes, and
// the earlier one answers.
void FakeCloud::route(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  for (auto& r : impl_->routes) {
    if (r.method == method && r.pattern == pattern) {
      r.handler = std::move(handler);
      return;
    }
  }
  impl_->routes.push_back({std::move(method), std::move(pattern), std::move(handler)});
}

void FakeCloud::websocket(std::string pattern, WebSocketHandler handler) {
  std::lock_guard lock(impl_->mutex);
  for (auto& r : impl_->ws_routes) {
    if (r.pattern == pattern) {
      r.handler = std::move(handler);
      return;
    }
  }
  impl_->ws_routes.push_back({std::move(pattern), std::move(handler)});
}

// A negative count keeps the fault until clear_faults; zero adds nothing, because take_fault would
// treat it as unlimited.
void FakeCloud::inject(std::string method, std::string pattern, Fault fault, int times) {
  if (times == 0) return;
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back({std::move(method), std::move(pattern), std::move(fault), times});
}

void FakeCloud::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

// A copy, so the caller can walk through it while connections go on recording.
std::vector<Request> FakeCloud::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

// Compares the undecoded path exactly, without the query; patterns are not understood here.
std::vector<Request> FakeCloud::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Request> out;
  for (const auto& r : impl_->recorded) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeCloud::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

// Counts all requests recorded since the last clear, not only new ones, so it returns true at once
// if enough are there. Stopping the server does not end the wait early.
bool FakeCloud::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

}  // namespace fenlo::fakes
