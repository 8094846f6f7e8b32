/*
 * Runs the live speaker stream of one recording on a thread of its own. Each round of the task's
 * loop asks the service for a session, connects to the WebSocket URL it gets, publishes a fresh
 * outbox in the shared state and exchanges until the connection ends; then it closes the open
 * turns and waits before the next round. Within a connection, a writer and a reader coroutine
 * share one event loop on that thread, so their members need no lock. The stop works from another
 * thread: it marks the state stopped, takes the outbox, queues the finish item and cuts whatever
 * outlasts its limit.
 */
#include "meeting/live/diarization_stream.hpp"

#include <openssl/ssl.h>

#include <cmath>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "api/connection.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "meeting/live/realtime_records.hpp"
#include "net/system_roots.hpp"
#include "net/http_client.hpp"

namespace fenlo::meeting::live {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

// What the streaming thread and the stop share: the way to cut the current connection. The
// thread owns its own reference, so a thread cut off at quit touches nothing freed.
struct DiarizationLink {
  std::mutex mutex;
  // Cuts the current connection (posted onto its event loop); empty between connections.
  std::function<void()> cut;
  // Stays set once requested: a cut that comes before the connection has registered `cut` is found
  // by run_connection, which checks this flag under the same mutex.
  bool cut_requested = false;
  std::chrono::milliseconds finish_limit{5'000};

  // `cut` runs with the mutex held, so it must not lock it again or do the closing itself; it only
  // posts to the event loop.
  void cut_connection() {
    std::lock_guard lock(mutex);
    cut_requested = true;
    if (cut) cut();
  }
};

struct DiarizationTask {
  std::shared_ptr<DiarizationLink> link = std::make_shared<DiarizationLink>();
  NamedThread thread;
};

namespace {

auto log() { return logger(kDiarizationTarget); }

// The service's answer that there is no diarization. Kept apart from the error texts because it
// ends the task at once, while an error is tried again.
struct Unavailable {};

// Where the service's WebSocket is.
struct SocketAddress {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

Result<SocketAddress> socket_address(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("invalid diarization URL");
  SocketAddress a;
  auto scheme = parsed->scheme();
  if (scheme == "wss") {
    a.tls = true;
  } else if (scheme != "ws") {
    return fail("unsupported diarization URL scheme");
  }
  a.host = parsed->encoded_host();
  if (a.host.empty()) return fail("invalid diarization URL");
  // The URL carries an IPv6 literal in brackets, but the resolver wants the bare address. The
  // empty host is ruled out above, so front() and back() are valid.
  if (a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  a.port = parsed->has_port() ? std::string(parsed->port()) : (a.tls ? "443" : "80");
  a.target = std::string(parsed->encoded_path());
  if (a.target.empty()) a.target = "/";
  if (parsed->has_query()) a.target += "?" + std::string(parsed->encoded_query());
  return a;
}

// The session request: the WebSocket's URL, or that the service has no diarization for us.
std::variant<std::string, Unavailable, std::string> request_session(DiarizationState& state,
                                                                    std::chrono::milliseconds limit) {
  using Answer = std::variant<std::string, Unavailable, std::string>;
  // String is in the variant twice, so an answer must be built and read by index: 0 is the URL, 1
  // unavailable, 2 an error text.
  auto error = [](std::string text) { return Answer(std::in_place_index<2>, std::move(text)); };
  if (!state.api) return error("diarization_session request failed: no service connection");
  net::Request request{.method = "POST",
                        .url = state.api->base_url + "/api/realtime/sessions/" + state.session_id +
                               "/diarization-session",
                        .timeout = limit};
  api::apply_api_headers(request, *state.api);
  auto response = state.api->http.send(request);
  if (!response) {
    if (response.error().stage == net::SendError::Stage::body) return error("read body: " + response.error().message);
    return error("diarization_session request failed: " + response.error().message);
  }
  const auto body = net::decode_text(response->body, response->header("content-type").value_or(""));
  // Checked before decoding, so that a refused request is reported with its status and body and
  // not as a malformed session.
  if (response->status < 200 || response->status > 299) {
    return error("diarization_session " + net::status_line(response->status) + " — " + body);
  }
  auto decoded = diarization_session_from_json_text(body);
  if (!decoded) return error("diarization_session bad response: " + decoded.error() + " (" + body + ")");
  if (!decoded->available) return Answer(std::in_place_index<1>);
  if (!decoded->url) return error("missing diarization URL");
  return Answer(std::in_place_index<0>, *decoded->url);
}

// One connection: the socket, the outbox it drains, and how it ended.
template <class Next>
class Connection : public std::enable_shared_from_this<Connection<Next>> {
 public:
  template <class... Args>
  Connection(asio::io_context& io, DiarizationState& state, const DiarizationEnv& env, Args&&... args)
      : io_(io), state_(state), env_(env), wake_(io), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }

  // Drains `outbox` and reads events until the service closes or something fails.
  asio::awaitable<void> run(std::shared_ptr<DiarizationOutbox> outbox) {
    // Set before either coroutine starts. The connection's own reference lets the writer go on
    // draining after the stop has moved the outbox out of the state.
    outbox_ = std::move(outbox);
    auto self = this->shared_from_this();
    asio::co_spawn(io_, self->read_loop(), asio::detached);
    co_await write_loop();
  }

  void cut() { end("connection cut by the stop"); }

  // The error that ended the session; none for a drained stream.
  std::optional<std::string> outcome() const { return outcome_; }

  // Wakes the writer; any thread may call it through the outbox's notifier.
  void wake() {
    // The notifier may run on the capture or the stopping thread, so the flag and the timer are
    // touched only through a post to the event loop. The flag is needed besides the cancel: when
    // the writer is busy sending, no wait is pending, and the cancel alone would be lost.
    asio::post(io_, [self = this->shared_from_this()] {
      self->woken_ = true;
      self->wake_.cancel();
    });
  }

 private:
  // The single way a connection ends; the first reason is kept and later ones are ignored. Closing
  // the socket makes a pending read or write complete with an error, and cancelling the timer
  // releases an idle writer, so both loops see `ended_` and the event loop runs out of work.
  void end(std::optional<std::string> error) {
    if (ended_) return;
    ended_ = true;
    outcome_ = std::move(error);
    wake_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Sends one message within the write limit. `bytes` is only a view, so the caller keeps the item
  // alive until this returns. A failure is not returned: it goes through end(), and callers look
  // at `ended_`.
  asio::awaitable<void> write(std::string_view bytes, bool binary) {
    ws_.binary(binary);
    asio::steady_timer limit(io_, env_.write_limit);
    bool timed_out = false;
    limit.async_wait([this, &timed_out](error_code ec) {
      if (ec) return;
      timed_out = true;
      end("ws write timed out");
    });
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
    limit.cancel();
    // After a time-out the error here is just the result of the closed socket, and end() already
    // holds the real reason.
    if (ec && !timed_out) end("ws write failed: " + ec.message());
  }

  // Sends the queued items in order until the finish item: its tail as audio if there is one, then
  // the end-of-stream text. It then returns, while read_loop stays to wait for the service's
  // close.
  asio::awaitable<void> write_loop() {
    while (!ended_ && !end_of_stream_sent_) {
      auto item = outbox_->try_receive();
      if (!item) {
        // Looked at only once the queue is empty, so items queued before the close still go out. A
        // close without a finish item is an error, as the service was not told of the end.
        if (outbox_->is_closed()) {
          end("audio outbox closed before end of stream");
          break;
        }
        if (!woken_) {
          // The timer serves as an event: it is set to the far future and only a cancel, from
          // wake() or end(), completes the wait. The loop then asks the outbox again.
          wake_.expires_at(asio::steady_timer::time_point::max());
          co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        woken_ = false;
        continue;
      }
      if (auto* audio = std::get_if<DiarizationAudio>(&*item)) {
        co_await write(audio->bytes, true);
        continue;
      }
      auto& finish = std::get<DiarizationFinish>(*item);
      if (!finish.tail.empty()) co_await write(finish.tail, true);
      if (ended_) break;
      co_await write(kDiarizationEndOfStream, false);
      if (!ended_) end_of_stream_sent_ = true;
    }
  }

  // Applies the service's text frames until the connection ends, and decides whether that end was
  // a proper one. It holds its own reference because it can outlast write_loop.
  asio::awaitable<void> read_loop() {
    auto self = this->shared_from_this();
    beast::flat_buffer buffer;
    while (!ended_) {
      auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ended_) break;
      if (ec == websocket::error::closed) {
        auto code = ws_.reason().code;
        bool normal = code == websocket::close_code::none || code == websocket::close_code::normal;
        // Only a close after our end-of-stream text, with the normal code or none given, means
        // that the service has handled all the audio. A close at any other time is an error, even
        // with a normal code.
        if (end_of_stream_sent_ && normal) {
          state_.drained.store(true);
          end(std::nullopt);
        } else {
          end("server closed before completing the stream");
        }
        break;
      }
      if (ec == asio::error::eof || ec == beast::error::timeout || ec == asio::ssl::error::stream_truncated) {
        end("connection ended without a closing frame");
        break;
      }
      if (ec) {
        end("ws read failed: " + ec.message());
        break;
      }
      if (ws_.got_text()) handle_diarization_event(state_, beast::buffers_to_string(buffer.data()));
      // async_read appends to the buffer; without this the next event would be read together with
      // the previous ones. Binary frames are dropped here too.
      buffer.consume(buffer.size());
    }
  }

  asio::io_context& io_;
  // Plain references: the state and the settings belong to the thread's body, which outlives every
  // connection it makes.
  DiarizationState& state_;
  const DiarizationEnv& env_;
  asio::steady_timer wake_;
  websocket::stream<Next> ws_;
  std::shared_ptr<DiarizationOutbox> outbox_;
  bool woken_ = false;
  bool ended_ = false;
  bool end_of_stream_sent_ = false;
  std::optional<std::string> outcome_;
};

// Resolves, connects and shakes hands before `deadline`; the error text, or none once connected.
template <class Next, class Handshake>
std::optional<std::string> connect_within(asio::io_context& io, const SocketAddress& address,
                                          std::chrono::steady_clock::time_point deadline, Handshake&& handshake,
                                          const std::shared_ptr<Connection<Next>>& connection) {
  // The coroutine and the timer use these locals by reference. That holds because io.run() below
  // does not return before both have completed.
  std::optional<std::string> connect_error;
  bool connected = false;
  asio::steady_timer limit(io, deadline);
  limit.async_wait([&](error_code ec) {
    if (ec || connected) return;
    connect_error = "connection timed out";
    error_code ignored;
    beast::get_lowest_layer(connection->ws()).socket().close(ignored);
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::resolver resolver(io);
        auto [rec, endpoints] =
            co_await resolver.async_resolve(address.host, address.port, asio::as_tuple(asio::use_awaitable));
        if (rec) {
          // A time-out closes the socket and so makes the running step fail; its message was set
          // first and is kept over that follow-up error.
          if (!connect_error) connect_error = "ws connect failed: " + rec.message();
          co_return;
        }
        auto [cec, peer] = co_await asio::async_connect(beast::get_lowest_layer(connection->ws()).socket(),
                                                        endpoints, asio::as_tuple(asio::use_awaitable));
        (void)peer;
        if (cec) {
          if (!connect_error) connect_error = "ws connect failed: " + cec.message();
          co_return;
        }
        if (auto failed = co_await handshake(*connection); failed) {
          if (!connect_error) connect_error = "ws connect failed: " + *failed;
          co_return;
        }
        // The limit may have expired just as the last step succeeded; the socket is closed by
        // then, so this is no connection.
        if (connect_error) co_return;
        connected = true;
      },
      [&](std::exception_ptr) { limit.cancel(); });
  io.run();
  // An event loop that ran out of work stays stopped, and the next run() would return at once
  // without this.
  io.restart();
  if (!connected) return connect_error.value_or("ws connect failed");
  return std::nullopt;
}

// A new outbox for the connection, the pending audio framed into it; none when the recording
// stopped meanwhile. `offset` is where the connection's audio starts in the recording.
template <class Next>
std::shared_ptr<DiarizationOutbox> install_outbox(DiarizationState& state,
                                                  const std::shared_ptr<Connection<Next>>& connection,
                                                  double& offset) {
  auto outbox = std::make_shared<DiarizationOutbox>();
  // Weak, because the connection holds the outbox: a strong reference would form a cycle and
  // neither would be freed.
  outbox->set_notifier([weak = std::weak_ptr(connection)] {
    if (auto c = weak.lock()) c->wake();
  });
  // The stop sets `stopped` before it takes the outbox mutex. So either the flag is seen here, or
  // the stop finds the outbox installed below; it cannot miss it. The outbox mutex comes first, as
  // the state requires.
  std::lock_guard outbox_lock(state.outbox_mutex);
  std::lock_guard inner_lock(state.inner_mutex);
  if (state.stopped.load()) return nullptr;
  auto& inner = state.inner;
  // A reconnect starts with the audio of now: what piled up during the gap is dropped, and the new
  // connection's speakers are numbered after all earlier ones. The first connection keeps its
  // pending audio, at most 60 frames for kDiarizationPreConnectSamples, which fits the 64 items.
  if (state.connected_once.load()) {
    inner.speaker_offset = inner.next_speaker;
    inner.pending.clear();
  }
  // With 48,000 samples recorded and 32,000 still pending, the connection's time 0 is (48,000 -
  // 32,000) / 16,000 = 1.0 s into the recording. It must be computed before the frames are cut off
  // `pending`.
  inner.stream_offset =
      (static_cast<double>(state.total_samples.load()) - static_cast<double>(inner.pending.size())) / 16'000.0;
  offset = inner.stream_offset;
  // Done before the outbox is published and under both locks, so the older audio is queued ahead
  // of anything the capture thread feeds next.
  send_diarization_frames(state, inner.pending, *outbox);
  state.connected_once.store(true);
  state.outbox = outbox;
  return outbox;
}

// Connects within the deadline, installs a new outbox with the pending audio framed into it, and
// exchanges until the session ends.
template <class Next, class Handshake>
std::optional<std::string> run_connection(asio::io_context& io, DiarizationState& state, DiarizationLink& task,
                                          const SocketAddress& address,
                                          std::chrono::steady_clock::time_point deadline, Handshake&& handshake,
                                          std::shared_ptr<Connection<Next>> connection, bool& came_up) {
  if (auto failed = connect_within(io, address, deadline, std::forward<Handshake>(handshake), connection)) {
    return failed;
  }
  double offset = 0.0;
  auto outbox = install_outbox(state, connection, offset);
  if (!outbox) return "recording stopped before connection completed";
  came_up = true;
  log()->info("[diarization] connected (offset {:.2f}s)", offset);
  {
    // Registers the way to cut, or gives up if the stop asked for it already. Check and
    // registration share one lock, so no request falls between them.
    std::lock_guard lock(task.mutex);
    if (task.cut_requested) return "recording stopped before connection completed";
    task.cut = [&io, weak = std::weak_ptr(connection)] {
      asio::post(io, [weak] {
        if (auto c = weak.lock()) c->cut();
      });
    };
  }
  asio::co_spawn(io, connection->run(outbox), asio::detached);
  io.run();
  io.restart();
  {
    // `cut` refers to the event loop of this session, which is about to go; clearing it under the
    // mutex keeps a later stop from posting to it.
    std::lock_guard lock(task.mutex);
    task.cut = nullptr;
  }
  return connection->outcome();
}

// One session: request, connect, exchange. An error text, or none when drained; Unavailable ends
// the task.
std::variant<std::optional<std::string>, Unavailable> run_session(DiarizationState& state, DiarizationLink& task,
                                                                  const DiarizationEnv& env, bool& connected) {
  // One deadline for the whole start: if the request takes 4 of the 10 seconds, 6 are left for
  // resolving, connecting and the handshakes.
  const auto deadline = std::chrono::steady_clock::now() + env.connect_limit;
  auto answer = request_session(state, env.connect_limit);
  if (answer.index() == 1) return Unavailable{};
  if (answer.index() == 2) return std::optional<std::string>(std::get<2>(answer));
  if (std::chrono::steady_clock::now() >= deadline) return std::optional<std::string>("connection timed out");
  auto address = socket_address(std::get<0>(answer));
  if (!address) return std::optional<std::string>("ws connect failed: " + address.error());

  asio::io_context io;
  if (!address->tls) {
    using Next = beast::tcp_stream;
    auto connection = std::make_shared<Connection<Next>>(io, state, env, io);
    auto handshake = [host = address->host + ":" + address->port, target = address->target](
                         Connection<Next>& c) -> asio::awaitable<std::optional<std::string>> {
      auto [ec] = co_await c.ws().async_handshake(host, target, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec.message();
      co_return std::nullopt;
    };
    return run_connection<Next>(io, state, task, *address, deadline, handshake, connection, connected);
  }
  using Next = asio::ssl::stream<beast::tcp_stream>;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  error_code ec;
  // The context starts without any certificates, so a given file replaces the system's store and
  // does not add to it.
  if (env.ca_file.empty()) {
    net::use_system_roots(tls, ec);
  } else {
    tls.load_verify_file(env.ca_file, ec);
  }
  if (ec) return std::optional<std::string>("ws connect failed: " + ec.message());
  // Must be set explicitly, as a new context does not verify the peer. The callback in the
  // handshake below adds the check that the certificate is for this host.
  tls.set_verify_mode(asio::ssl::verify_peer);
  auto connection = std::make_shared<Connection<Next>>(io, state, env, io, tls);
  auto handshake = [host = address->host, port = address->port, target = address->target](
                       Connection<Next>& c) -> asio::awaitable<std::optional<std::string>> {
    auto& stream = c.ws().next_layer();
    // Names the host in the TLS hello, so that a server with several certificates can pick the
    // right one; it has to precede the handshake.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) co_return "could not set the TLS host name";
    stream.set_verify_callback(asio::ssl::host_name_verification(host));
    auto [tls_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tls_ec) co_return tls_ec.message();
    auto [ws_ec] = co_await c.ws().async_handshake(host + ":" + port, target, asio::as_tuple(asio::use_awaitable));
    if (ws_ec) co_return ws_ec.message();
    co_return std::nullopt;
  };
  return run_connection<Next>(io, state, task, *address, deadline, handshake, connection, connected);
}

void run_diarization_stream(const std::shared_ptr<DiarizationState>& state, DiarizationLink& link,
                            const DiarizationEnv& env, std::stop_token stop) {
  unsigned attempt = 0;
  while (!state->stopped.load()) {
    bool connected = false;
    auto ended = run_session(*state, link, env, connected);
    if (std::holds_alternative<Unavailable>(ended)) {
      log()->info("[diarization] unavailable — recording continues without live speakers");
      state->disabled.store(true);
      return;
    }
    auto error = std::get<0>(ended);
    // `connected` is set once an outbox was installed, so only failures in a row count. The waits
    // run for attempts 0 to 4, and a failure with 5 reconnects behind it gives up.
    if (connected) attempt = 0;
    {
      // The connection is gone, so the feed must not go on filling its outbox. The end events of
      // its open turns cannot arrive any more either, hence the close that follows.
      std::lock_guard lock(state->outbox_mutex);
      state->outbox.reset();
    }
    close_open_speaker_turns(*state);
    if (error) {
      state->degraded.store(true);
      log()->warn("[diarization] stream interrupted: {}", *error);
    }
    if (state->stopped.load()) return;
    // The recording goes on without a connection, so the labels have a gap even if the next one
    // succeeds. Nothing in the loop takes the mark back.
    state->degraded.store(true);
    if (attempt >= 5) {
      log()->warn("[diarization] giving up after {} reconnect attempts", attempt);
      state->disabled.store(true);
      return;
    }
    if (!env.clock->sleep_for(diarization_reconnect_wait(attempt), stop)) return;
    ++attempt;
  }
}

}  // namespace

// Attempt 0 waits 2,000 ms, attempt 1 3,400 ms and attempt 4 16,704 ms, fractions cut off. The cap
// takes effect from attempt 6, where the formula passes 48,000 ms.
std::chrono::milliseconds diarization_reconnect_wait(unsigned attempt) {
  double ms = std::min(2'000.0 * std::pow(1.7, static_cast<double>(attempt)), 30'000.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

void start_diarization_stream(const std::shared_ptr<DiarizationState>& state, DiarizationEnv env) {
  // The stop sets `stopped` before it locks this mutex, so a start racing with it either sees the
  // flag or leaves a task that the stop will find.
  std::lock_guard lock(state->task_mutex);
  if (state->task || state->stopped.load()) return;
  auto task = std::make_shared<DiarizationTask>();
  // The stop receives only the state, so the limit it waits by travels in the link.
  task->link->finish_limit = env.finish_limit;
  // Copied out first: `env` is moved into the body within the same call that needs the pointer,
  // and the order of evaluating arguments is not fixed.
  auto* diagnostic_log = env.diagnostic_log;
  // The body owns the state, the link and the settings it runs on: a stream cut off at quit
  // touches nothing freed.
  task->thread = NamedThread("fenlo-diarization", diagnostic_log,
                             [state, link = task->link, env = std::move(env)](std::stop_token stop) {
                               run_diarization_stream(state, *link, env, stop);
                             });
  state->task = std::move(task);
}

void stop_diarization_stream(DiarizationState& state) {
  // The exchange lets one caller through; a second one returns at once, even while the first is
  // still waiting.
  if (state.stopped.exchange(true)) return;
  std::shared_ptr<DiarizationTask> task;
  {
    std::lock_guard lock(state.task_mutex);
    task = std::move(state.task);
  }
  std::shared_ptr<DiarizationOutbox> outbox;
  {
    std::lock_guard lock(state.outbox_mutex);
    // Moved out, not copied: the feed no longer finds an outbox, so no audio can be queued behind
    // the tail.
    outbox = std::move(state.outbox);
  }
  auto clock = std::make_shared<SystemClock>();
  // Ends the thread wherever it is: the stop request reaches a reconnect wait, the cut a running
  // connection. A thread that is still requesting or connecting has nothing to cut yet, so the
  // join is limited to 5 seconds.
  auto cut_and_wait = [&] {
    if (!task) return;
    task->thread.request_stop();
    task->link->cut_connection();
    task->thread.join_for(*clock, std::chrono::seconds(5), *log(), "[diarization] stream task");
  };
  if (outbox) {
    auto tail = take_diarization_tail(state);
    // Covers both queueing and draining: if the full outbox takes 2 of 5 seconds to make room, 3
    // remain for the service to finish.
    const auto deadline = clock->now() + (task ? task->link->finish_limit : std::chrono::milliseconds(5'000));
    Result<void> finished = outbox->send(DiarizationFinish{std::move(tail)}, *clock, deadline);
    // Without a task nobody drains the outbox; the failure also keeps the wait below from using a
    // null task.
    if (finished && !task) finished = fail("missing stream task");
    if (finished) {
      while (!task->thread.finished() && clock->now() < deadline) clock->sleep_for(std::chrono::milliseconds(10));
      if (!task->thread.finished()) finished = fail("timed out");
    }
    // Covers a drain that did not fit the limit. A stream that failed within it has already been
    // marked degraded by the task itself.
    if (!finished) {
      state.degraded.store(true);
      log()->warn("[diarization] stop did not drain — offline speaker processing required");
    }
    cut_and_wait();
  } else {
    // No connection was up, so there is nowhere to send the tail; only the thread has to end.
    cut_and_wait();
  }
  // Last, once the thread has ended or been given up, so that turns opened by events during the
  // drain are closed too.
  close_open_speaker_turns(state);
}

}  // namespace fenlo::meeting::live
