// The session client: one WebSocket, a reader that hands each frame to the pump and waits until
// it was handled, and the pump that owns the writes and calls the callbacks. Everything touching
// the socket runs on one strand.
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "stt/codec.hpp"
#include "base/log.hpp"
#include "net/system_roots.hpp"

namespace fenlo::stt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Deadline = std::chrono::steady_clock::time_point;

namespace {
std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::elevenlabs"); }
}  // namespace

namespace detail {

// A wake-up with one pending token: raise() leaves it, a wait takes it. Waiters re-check their
// condition under the owning mutex after waking, so a spare token only costs one extra check
// and a raise between a check and the wait is never lost.
class WakeSignal {
 public:
  // The buffer holds one token. With three raises before a wait, the first is stored, the other
  // two fail in try_send and are ignored, and the wait returns once.
  explicit WakeSignal(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}
  void raise() { channel_.try_send(error_code{}); }
  asio::awaitable<void> wait() { co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable)); }
  // False when the deadline came first.
  asio::awaitable<bool> wait_until(Deadline deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [order, received, timer_ec] =
        co_await asio::experimental::make_parallel_group(channel_.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)timer_ec;
    // The losing operation is cancelled, so a receive that lost to the timer carries an error and
    // gives false. A receive that completed carries none and gives true.
    co_return !received;
  }

 private:
  asio::experimental::concurrent_channel<void(error_code)> channel_;
};

// What one read produced. The text is the frame for Text, the error message for Error and empty
// for Close; anything but Text is the last item the reader hands over.
struct ReadItem {
  enum Kind { Text, Close, Error } kind = Text;
  std::string text;
};

// The socket as the pump needs it, whatever lies beneath the WebSocket.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  virtual ~Transport() = default;
  // The next text frame, the service's close, or a read error. Binary frames are skipped.
  virtual asio::awaitable<ReadItem> read() = 0;
  virtual asio::awaitable<error_code> write_text(const std::string& text) = 0;
  // Puts the close frame on its way; the service's answer arrives through read().
  virtual void start_close() = 0;
  // Drops the connection at once; pending operations fail.
  virtual void shutdown_now() = 0;
};

// The WebSocket over either a plain TCP stream or a TLS stream. Its flags and its wake-up have no
// lock because they are touched on the strand only.
template <typename Next>
class WsTransport final : public Transport {
 public:
  // The first argument serves the close wake-up alone; whatever follows the TLS context is
  // forwarded to the WebSocket's own constructor.
  template <typename... Args>
  explicit WsTransport(asio::any_io_executor strand, std::shared_ptr<asio::ssl::context> tls, Args&&... args)
      : close_wake_(std::move(strand)), tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }

  asio::awaitable<ReadItem> read() override {
    for (;;) {
      // async_read appends to the buffer, so without this the text would begin with the previous
      // frame, or with a binary frame that was just skipped.
      buffer_.clear();
      auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec && closing_ && ec != websocket::error::closed) {
        // Once our close frame is out, the closing operation reads the service's answer itself
        // and the pending read is cancelled: its outcome is the close's.
        while (!close_finished_) co_await close_wake_.wait();
        // No error from the closing operation means the closing handshake completed, which counts
        // as the service's close just as error::closed does.
        if (!close_result_ || close_result_ == websocket::error::closed) co_return ReadItem{ReadItem::Close, {}};
        co_return ReadItem{ReadItem::Error, close_result_.message()};
      }
      if (ec == websocket::error::closed) co_return ReadItem{ReadItem::Close, {}};
      if (ec) co_return ReadItem{ReadItem::Error, ec.message()};
      if (!ws_.got_text()) continue;
      co_return ReadItem{ReadItem::Text, beast::buffers_to_string(buffer_.data())};
    }
  }

  asio::awaitable<error_code> write_text(const std::string& text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }

  void start_close() override {
    // Set before the close begins, so that a read failing from here on waits for the close's
    // result instead of reporting its own cancellation. The handler's shared pointer keeps the
    // transport alive until the close completes, and it stores result and flag before the raise
    // because read() checks them on waking.
    closing_ = true;
    ws_.async_close(websocket::close_reason(websocket::close_code::normal, "stop"),
                    [self = std::static_pointer_cast<WsTransport>(shared_from_this())](error_code ec) {
                      self->close_result_ = ec;
                      self->close_finished_ = true;
                      self->close_wake_.raise();
                    });
  }

  // Cancels before closing: Winsock leaves a send blocked in a full socket buffer pending across
  // closesocket, where a cancel ends it at once (on Linux the close alone already does).
  void shutdown_now() override {
    auto& stream = beast::get_lowest_layer(ws_);
    stream.cancel();
    stream.close();
  }

 private:
  bool closing_ = false;
  bool close_finished_ = false;
  error_code close_result_;
  WakeSignal close_wake_;
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
};

// Answers one commit; dropping it unanswered tells the waiting caller the commit was not sent.
struct ReplyState {
  explicit ReplyState(asio::any_io_executor executor) : wake(std::move(executor)) {}
  std::mutex mutex;
  std::optional<Result<void>> answer;
  bool dropped = false;
  WakeSignal wake;
};

// The one-shot sending end of a ReplyState. It travels inside the queued command, so wherever that
// command is destroyed, in the queue, in the pump or after a failed push, the waiting caller hears
// of it.
class CommitReply {
 public:
  explicit CommitReply(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
  CommitReply(CommitReply&&) noexcept = default;
  // Without move assignment the ScribeCommand variant cannot be assigned either, which is why the
  // pump fills its optional with emplace.
  CommitReply& operator=(CommitReply&&) = delete;
  ~CommitReply() { settle(std::nullopt); }
  void answer(Result<void> result) { settle(std::move(result)); }

 private:
  void settle(std::optional<Result<void>> result) {
    // Empty after a move or an earlier settle. This lets the destructor run after answer() without
    // marking an answered commit as dropped.
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (result) {
        state_->answer = std::move(*result);
      } else {
        state_->dropped = true;
      }
    }
    // Raised after the outcome is stored and the lock released, so the woken caller finds the
    // answer or the dropped mark at once.
    state_->wake.raise();
    state_.reset();
  }
  std::shared_ptr<ReplyState> state_;
};

struct AudioCommand {
  std::vector<std::uint8_t> bytes;
};
struct CommitCommand {
  CommitReply reply;
};
struct CloseCommand {};
using ScribeCommand = std::variant<AudioCommand, CommitCommand, CloseCommand>;

// Everything the session handle, the reader and the pump share. Each of the two loops holds its
// own reference, so this state outlives the handle until both have returned.
struct ScribeShared {
  ScribeShared(asio::any_io_executor strand_, ScribeLimits limits_, std::shared_ptr<Transport> transport_)
      : strand(strand_),
        limits(limits_),
        pump_wake(std::make_shared<WakeSignal>(strand_)),
        reader_wake(std::make_shared<WakeSignal>(strand_)),
        transport(std::move(transport_)) {}

  asio::any_io_executor strand;
  ScribeLimits limits;
  // The four flags are atomic because the session's callers read them from outside the strand.
  // `ended` is set by the pump after on_close has returned; `aborted` makes both loops return at
  // their next check.
  std::atomic<bool> close_requested{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> server_closed{false};
  std::atomic<bool> aborted{false};

  std::shared_ptr<WakeSignal> pump_wake;
  std::shared_ptr<WakeSignal> reader_wake;
  std::shared_ptr<Transport> transport;  // used on the strand only

  std::mutex mutex;  // guards everything below
  std::deque<ScribeCommand> queue;
  bool queue_closed = false;
  // One-shot registrations: raising the waiters also empties the list, so a waiter that finds the
  // queue full again has to register anew.
  std::vector<std::shared_ptr<WakeSignal>> room_waiters;
  std::vector<std::shared_ptr<WakeSignal>> ended_waiters;
  std::optional<ReadItem> frame;  // handed over by the reader, cleared once handled
  // True while the pump handles the frame. Its text has been moved out, but the optional stays
  // engaged, and that is what keeps the reader from reading on.
  bool frame_taken = false;
  bool reader_stop = false;
};

namespace {

void raise_all(std::vector<std::shared_ptr<WakeSignal>>& waiters) {
  for (auto& w : waiters) w->raise();
  waiters.clear();
}

// The pump reads no more: queued commands are dropped (a commit among them learns it was not
// sent) and whoever waits for room learns the queue is closed.
void close_queue(ScribeShared& sh) {
  std::deque<ScribeCommand> dropped;
  std::vector<std::shared_ptr<WakeSignal>> waiters;
  {
    std::lock_guard lock(sh.mutex);
    sh.queue_closed = true;
    dropped.swap(sh.queue);
    waiters.swap(sh.room_waiters);
  }
  // Destroyed only after the queue lock is released, because each dropped commit takes its reply's
  // own lock and raises its wake-up.
  dropped.clear();
  raise_all(waiters);
}

// Ends the session without a closing handshake; only the first call acts. The flag is set before
// the wake-ups, so the loops see it when they resume. The socket work is posted because callers
// may be on any thread, and the posted handler's reference keeps the state alive after the session
// handle is gone.
void abort_pump(const std::shared_ptr<ScribeShared>& sh) {
  if (sh->aborted.exchange(true)) return;
  close_queue(*sh);
  asio::post(sh->strand, [sh] {
    sh->transport->shutdown_now();
    sh->pump_wake->raise();
    sh->reader_wake->raise();
  });
}

enum class Push { Queued, Full, Closed, TimedOut };

// Never waits. The command is moved from only when the result is Queued; on Full or Closed the
// caller still holds it.
Push try_push(ScribeShared& sh, ScribeCommand& command) {
  {
    std::lock_guard lock(sh.mutex);
    if (sh.queue_closed) return Push::Closed;
    if (sh.queue.size() >= kOutboxCapacity) return Push::Full;
    sh.queue.push_back(std::move(command));
  }
  sh.pump_wake->raise();
  return Push::Queued;
}

// Waits for room until the deadline. A command that is not queued dies with this coroutine, so a
// commit among them is marked as dropped.
asio::awaitable<Push> push_waiting(std::shared_ptr<ScribeShared> sh, ScribeCommand command, Deadline deadline) {
  auto wake = std::make_shared<WakeSignal>(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(sh->mutex);
      if (sh->queue_closed) co_return Push::Closed;
      if (sh->queue.size() < kOutboxCapacity) {
        sh->queue.push_back(std::move(command));
        break;
      }
      // Registered under the same lock as the size check, so a pop in between cannot be missed.
      // Each pop wakes all the waiters, and those who find the queue full again loop and register
      // once more.
      sh->room_waiters.push_back(wake);
    }
    if (!co_await wake->wait_until(deadline)) co_return Push::TimedOut;
  }
  sh->pump_wake->raise();
  co_return Push::Queued;
}

// Writes one frame within the send limit. An expired limit drops the connection, which is what
// makes a hung write return.
asio::awaitable<std::optional<std::string>> timed_send(const std::shared_ptr<ScribeShared>& sh,
                                                       const std::string& text) {
  struct Watch {
    bool done = false;
    bool fired = false;
  };
  // Shared with the timer's handler, which can run after this coroutine has gone on. Cancelling
  // the timer does not call back a handler already on its way, so `done` tells it to leave the
  // connection alone.
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(sh->strand, sh->limits.send);
  timer.async_wait([watch, t = sh->transport](error_code ec) {
    if (ec || watch->done) return;
    watch->fired = true;
    t->shutdown_now();
  });
  const error_code ec = co_await sh->transport->write_text(text);
  watch->done = true;
  timer.cancel();
  // Checked before the write's own error, since after an expired limit that error is only the
  // consequence of the dropped connection.
  if (watch->fired) co_return std::string("scribe ws send timed out");
  if (ec) co_return fmt::format("scribe ws send: {}", ec.message());
  co_return std::nullopt;
}

// Holds at most one frame at a time, so slow callbacks delay the next read rather than let frames
// pile up in memory. It returns after handing over a close or an error, as nothing can follow
// those.
asio::awaitable<void> run_scribe_reader(std::shared_ptr<ScribeShared> sh) {
  for (;;) {
    ReadItem item = co_await sh->transport->read();
    // Worked out before the item is moved into the shared slot.
    const bool last = item.kind != ReadItem::Text;
    {
      std::lock_guard lock(sh->mutex);
      if (sh->reader_stop || sh->aborted) co_return;
      sh->frame = std::move(item);
      sh->frame_taken = false;
    }
    sh->pump_wake->raise();
    if (last) co_return;
    // The next frame is read only once the pump has handled this one.
    for (;;) {
      {
        std::lock_guard lock(sh->mutex);
        if (sh->reader_stop || sh->aborted) co_return;
        if (!sh->frame) break;
      }
      co_await sh->reader_wake->wait();
    }
  }
}

// The single writer: each send is awaited before the next command is taken, as the WebSocket
// allows only one write at a time. The callbacks are called from here, on the strand, so a
// callback that blocks also holds up sends and reads.
asio::awaitable<void> run_scribe_pump(std::shared_ptr<ScribeShared> sh, std::shared_ptr<ScribeCallbacks> cb) {
  bool closing = false;
  std::minstd_rand pick(std::random_device{}());
  for (;;) {
    if (sh->aborted) co_return;
    std::optional<ReadItem> frame;
    std::optional<ScribeCommand> command;
    std::vector<std::shared_ptr<WakeSignal>> room;
    {
      std::lock_guard lock(sh->mutex);
      const bool has_frame = sh->frame && !sh->frame_taken;
      const bool has_command = !closing && !sh->queue.empty();
      // With both a frame and a command ready, a coin flip decides, so neither a steady stream of
      // audio nor a burst of frames can starve the other. With only one ready, that one is taken.
      if (has_frame && (!has_command || (pick() & 1) != 0)) {
        frame = std::move(*sh->frame);
        sh->frame_taken = true;
      } else if (has_command) {
        command.emplace(std::move(sh->queue.front()));
        sh->queue.pop_front();
        room.swap(sh->room_waiters);
      }
    }
    raise_all(room);
    // Both sources were checked under the lock. A raise after that check leaves its token, so this
    // wait returns at once.
    if (!frame && !command) {
      co_await sh->pump_wake->wait();
      continue;
    }

    if (frame) {
      if (frame->kind == ReadItem::Close) {
        sh->server_closed = true;
        break;
      }
      if (frame->kind == ReadItem::Error) {
        log()->warn("[scribe] ws read error: {}", frame->text);
        break;
      }
      handle_scribe_frame(frame->text, cb->on_committed, cb->on_partial, cb->on_error);
      {
        std::lock_guard lock(sh->mutex);
        // Clearing the slot, not taking the frame, is what releases the reader; the wake-up has to
        // come after it.
        sh->frame.reset();
        sh->frame_taken = false;
      }
      sh->reader_wake->raise();
      continue;
    }

    std::optional<std::string> error;
    if (auto* audio = std::get_if<AudioCommand>(&*command)) {
      const std::string text = audio_chunk_frame(audio->bytes);
      error = co_await timed_send(sh, text);
      if (sh->aborted) co_return;
    } else if (auto* commit = std::get_if<CommitCommand>(&*command)) {
      const std::string text = commit_frame();
      error = co_await timed_send(sh, text);
      // An abort during the send leaves the commit unanswered. The command is then destroyed with
      // this coroutine, and the caller is told the commit was not sent.
      if (sh->aborted) co_return;
      // Success means that the commit frame was written. The committed text itself arrives later
      // as a frame, through on_committed.
      commit->reply.answer(error ? Result<void>(fail(*error)) : Result<void>());
    } else {
      // Commands still queued are never read; the service's close ends the loop.
      closing = true;
      sh->transport->start_close();
      continue;
    }
    if (error) {
      log()->warn("[scribe] {}", *error);
      break;
    }
  }

  // An aborted session ends here without on_close, so the owner who dropped it gets no further
  // call.
  if (sh->aborted) co_return;
  log()->info("[scribe] receive loop ended");
  // No command will be taken any more: refuse new ones before telling the owner, so whatever
  // on_close triggers sees a closed queue.
  close_queue(*sh);
  // The flag lets the owner tell a close it asked for from a connection that broke off or was
  // ended by the service.
  if (cb->on_close) cb->on_close(sh->close_requested.load());
  // Set before the waiters are collected. close_scribe registers first and checks this flag
  // afterwards, so it is either woken or finds the flag set.
  sh->ended = true;
  std::vector<std::shared_ptr<WakeSignal>> waiters;
  {
    std::lock_guard lock(sh->mutex);
    waiters.swap(sh->ended_waiters);
    // Needed when the loop ended on a failed send: the reader may then be in a read or waiting for
    // its frame to be handled. This flag, the shutdown and the wake-up together end it in either
    // case.
    sh->reader_stop = true;
  }
  raise_all(waiters);
  sh->transport->shutdown_now();
  sh->reader_wake->raise();
}

// Shared between the connect steps and the deadline's handler, so resolver and transport still
// exist if the handler runs late.
struct ConnectWatch {
  explicit ConnectWatch(asio::any_io_executor ex) : resolver(std::move(ex)) {}
  tcp::resolver resolver;
  std::shared_ptr<Transport> transport;
  bool done = false;
  bool timed_out = false;
};

// Adds the port only when it is not the scheme's default. TLS on 443 gives just the host; a plain
// endpoint with host localhost and port 9000 gives localhost:9000, and so would a plain one on 443
// keep its port.
std::string host_header(const ScribeEndpoint& ep) {
  const bool default_port = (ep.tls && ep.port == "443") || (!ep.tls && ep.port == "80");
  return default_port ? ep.host : ep.host + ":" + ep.port;
}

// Resolves, connects, does the TLS handshake where there is one, then the WebSocket handshake, all
// under a single deadline. After each step `timed_out` is checked beside the error, because the
// deadline can fire just as a step succeeds.
template <typename Next>
asio::awaitable<Result<std::shared_ptr<Transport>>> open_socket(const ScribeEndpoint& ep,
                                                                std::shared_ptr<WsTransport<Next>> t,
                                                                std::string target, std::string token) {
  auto ex = co_await asio::this_coro::executor;
  auto watch = std::make_shared<ConnectWatch>(ex);
  watch->transport = t;
  asio::steady_timer deadline(ex, ep.limits.connect);
  deadline.async_wait([watch](error_code ec) {
    if (ec || watch->done) return;
    watch->timed_out = true;
    watch->resolver.cancel();
    watch->transport->shutdown_now();
  });
  // The one way out for failures: it stops the deadline, drops the connection and removes the
  // token from the message, since the request target contains it.
  auto failed = [&](const error_code& ec, std::string detail = {}) -> Result<std::shared_ptr<Transport>> {
    watch->done = true;
    deadline.cancel();
    t->shutdown_now();
    if (watch->timed_out) return fail("scribe ws connect timed out");
    std::string text = ec.message() + detail;
    return fail("scribe ws connect: " + redact_connect_error(text, token));
  };

  auto [resolve_ec, endpoints] =
      co_await watch->resolver.async_resolve(ep.host, ep.port, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec || watch->timed_out) co_return failed(resolve_ec);
  auto [connect_ec, peer] =
      co_await beast::get_lowest_layer(t->ws()).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  (void)peer;
  if (connect_ec || watch->timed_out) co_return failed(connect_ec);

  // A plain stream has no TLS layer, so this block is not compiled for it. The server name must be
  // set before the handshake that sends it.
  if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
    auto& tls = t->ws().next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), ep.host.c_str())) {
      co_return failed(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    }
    // Two checks: verify_peer requires a valid certificate chain, and the callback requires the
    // certificate to match this host.
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_verify_callback(asio::ssl::host_name_verification(ep.host));
    auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tls_ec || watch->timed_out) co_return failed(tls_ec);
  }

  auto& ws = t->ws();
  // Turns off Beast's handshake limit, idle limit and keep-alive pings. The deadline above bounds
  // the handshake and timed_send bounds each write, while a connection that is merely quiet stays
  // open.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  // The handshake carries no header of our own: the token travels only in the query.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  websocket::response_type response;
  auto [ws_ec] = co_await ws.async_handshake(response, host_header(ep), target, asio::as_tuple(asio::use_awaitable));
  if (ws_ec || watch->timed_out) {
    std::string detail;
    // The error alone does not tell which status the service answered with; a 401, for example,
    // adds " (HTTP 401)".
    if (ws_ec == websocket::error::upgrade_declined) detail = fmt::format(" (HTTP {})", response.result_int());
    co_return failed(ws_ec, detail);
  }
  watch->done = true;
  deadline.cancel();
  co_return std::shared_ptr<Transport>(t);
}

// Must run on the strand: the executor taken here becomes the socket's, so its completions land
// there. The endpoint is held by value because open_socket only refers to it while it is awaited.
asio::awaitable<Result<std::shared_ptr<Transport>>> open_transport(ScribeEndpoint ep, std::string target,
                                                                   std::string token) {
  auto ex = co_await asio::this_coro::executor;
  if (!ep.tls) {
    auto t = std::make_shared<WsTransport<beast::tcp_stream>>(ex, nullptr, ex);
    co_return co_await open_socket(ep, t, std::move(target), std::move(token));
  }
  auto context = ep.tls_context;
  // A context that came with the endpoint is used as it is; the system's roots are loaded only
  // into one made here.
  if (!context) {
    context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code roots_error;
    net::use_system_roots(*context, roots_error);
    // Thrown, not returned, so it reaches the caller of connect_scribe as an exception instead of
    // a failed result.
    if (roots_error) throw boost::system::system_error(roots_error);
  }
  auto t = std::make_shared<WsTransport<asio::ssl::stream<beast::tcp_stream>>>(ex, context, ex, *context);
  co_return co_await open_socket(ep, t, std::move(target), std::move(token));
}

}  // namespace
}  // namespace detail

using detail::Push;
using detail::ScribeShared;

// An unset or empty variable gives the default endpoint, and so does a malformed value, after a
// warning.
ScribeEndpoint ScribeEndpoint::from_environment() {
  if (const char* override_host = std::getenv(kTestHostVariable); override_host && *override_host) {
    auto plain_endpoint = plain(override_host);
    if (plain_endpoint) return *plain_endpoint;
    log()->warn("[scribe] ignoring {}: {}", kTestHostVariable, plain_endpoint.error());
  }
  return ScribeEndpoint{};
}

Result<ScribeEndpoint> ScribeEndpoint::plain(std::string_view host_port) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == host_port.size()) {
    return fail("expected host:port");
  }
  ScribeEndpoint ep;
  ep.host = std::string(host_port.substr(0, colon));
  ep.port = std::string(host_port.substr(colon + 1));
  ep.tls = false;
  return ep;
}

ScribeSession::ScribeSession(std::shared_ptr<detail::ScribeShared> shared) : shared_(std::move(shared)) {}

// The session held until now is aborted, not closed in an orderly way. The other one is left
// empty, so its destructor does nothing.
ScribeSession& ScribeSession::operator=(ScribeSession&& other) noexcept {
  if (this != &other) {
    abort();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

// Drops the connection without a close frame; a session that should end in order goes through
// close_scribe first.
ScribeSession::~ScribeSession() { abort(); }

void ScribeSession::abort() {
  if (shared_) detail::abort_pump(shared_);
}

bool ScribeSession::ended() const { return shared_ && shared_->ended; }
bool ScribeSession::close_requested() const { return shared_ && shared_->close_requested; }
bool ScribeSession::server_closed() const { return shared_ && shared_->server_closed; }

asio::awaitable<Result<ScribeSession>> connect_scribe(ScribeEndpoint endpoint, std::string token,
                                                      std::optional<std::string> language,
                                                      std::vector<std::string> secondary_languages,
                                                      ScribeCallbacks callbacks, bool include_language_detection) {
  const std::string target = scribe_target(token, language, secondary_languages, include_language_detection);
  log()->info("[scribe] connecting (model={}, audio={}, lang={}, secondary={})", kScribeModel, kScribeAudioFormat,
              debug_optional(language), debug_list(secondary_languages));

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Copied out before the endpoint is moved into the opening coroutine.
  const ScribeLimits limits = endpoint.limits;
  auto opening = detail::open_transport(std::move(endpoint), target, token);
  auto opened = co_await asio::co_spawn(strand, std::move(opening), asio::use_awaitable);
  if (!opened) co_return fail(opened.error());
  log()->info("[scribe] connected");

  auto shared = std::make_shared<ScribeShared>(strand, limits, *opened);
  auto cb = std::make_shared<ScribeCallbacks>(std::move(callbacks));
  // Both loops start before the session is returned, so a callback can run before the caller holds
  // the session.
  asio::co_spawn(strand, detail::run_scribe_reader(shared), asio::detached);
  asio::co_spawn(strand, detail::run_scribe_pump(shared, std::move(cb)), asio::detached);
  co_return ScribeSession(std::move(shared));
}

asio::awaitable<Result<void>> commit_scribe(ScribeSession& session) {
  auto sh = session.shared();
  if (!sh) co_return fail("scribe connection closed before commit");
  // One deadline covers both the wait for room in the queue and the wait for the answer. When it
  // passes during the second wait, the commit stays queued and may still be sent.
  const Deadline deadline = std::chrono::steady_clock::now() + sh->limits.commit;
  auto reply = std::make_shared<detail::ReplyState>(co_await asio::this_coro::executor);
  // Built as a named value: GCC 12 mishandles non-trivial temporaries inside a co_await operand.
  detail::ScribeCommand command{detail::CommitCommand{detail::CommitReply(reply)}};
  const Push pushed = co_await detail::push_waiting(sh, std::move(command), deadline);
  if (pushed == Push::Closed) co_return fail("scribe connection closed before commit");
  if (pushed == Push::TimedOut) co_return fail("scribe commit timed out");
  for (;;) {
    {
      std::lock_guard lock(reply->mutex);
      if (reply->answer) co_return *reply->answer;
      if (reply->dropped) co_return fail("scribe commit was not sent");
    }
    if (!co_await reply->wake.wait_until(deadline)) co_return fail("scribe commit timed out");
  }
}

// True only when the service's close was read within the limit. An empty session, a timeout or an
// end by error gives false.
asio::awaitable<bool> close_scribe(ScribeSession& session) {
  auto sh = session.shared();
  if (!sh) co_return false;
  // Set before the command is queued, so on_close already reports a requested close if the
  // connection ends in the meantime.
  sh->close_requested = true;
  const Deadline deadline = std::chrono::steady_clock::now() + sh->limits.close;
  detail::ScribeCommand command{detail::CloseCommand{}};
  // A closed queue counts as in time: the pump may be finishing by itself, with the service's
  // close already read.
  bool in_time = co_await detail::push_waiting(sh, std::move(command), deadline) != Push::TimedOut;
  if (in_time) {
    auto wake = std::make_shared<detail::WakeSignal>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(sh->mutex);
      sh->ended_waiters.push_back(wake);
    }
    while (in_time && !sh->ended) in_time = co_await wake->wait_until(deadline);
  }
  if (in_time) co_return sh->server_closed.load();
  detail::abort_pump(sh);
  co_return false;
}

// Returns at once, whatever the state of the connection. A chunk that meets a full queue is
// discarded and reported, and success means queued, not sent.
Result<void> send_scribe_audio_chunk(ScribeSession& session, std::vector<std::uint8_t> audio) {
  const auto& sh = session.shared();
  if (!sh) return fail("scribe outbox: channel closed");
  detail::ScribeCommand command = detail::AudioCommand{std::move(audio)};
  switch (detail::try_push(*sh, command)) {
    case Push::Queued: return {};
    case Push::Full: return fail("scribe outbox: no available capacity");
    default: return fail("scribe outbox: channel closed");
  }
}

}  // namespace fenlo::stt
