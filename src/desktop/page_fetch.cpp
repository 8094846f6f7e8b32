/*
 * Carries a page's HTTP request through the commands that open, send, read and cancel it. Opening
 * checks the request and files an Exchange under a new id; sending starts a transfer through
 * run_blocking_, whose callbacks fill that Exchange while reads drain it. A send or read that
 * cannot be answered yet parks its Reply there, and whichever side gets the result takes it out
 * and answers. mutex_ guards the table and the Exchange's own mutex its state; where both are
 * held, mutex_ is taken first. Parked replies are answered after the locks are released.
 */
#include "desktop/page_fetch.hpp"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

#include "base/log.hpp"
#include "net/web_url.hpp"

namespace fenlo::desktop {

namespace {

// The most bytes one read hands the page; the rest waits for the next read.
constexpr std::size_t kPieceLimit = 64 * 1024;
// How long a full buffer waits for the page to read before the transfer is given up: a page that
// went away without cancelling must not hold a pool thread for ever.
constexpr std::chrono::seconds kUnreadLimit{60};

constexpr std::string_view kCancelled = "the request was cancelled";

std::string not_found(std::uint64_t rid) { return fmt::format("fetch request {} not found", rid); }

// Null unless the payload is a JSON object. The pointer leads into the request, so it lasts no
// longer than the request does.
const json* args_of(const InvokeRequest& request) {
  const auto* value = std::get_if<json>(&request.payload);
  return value && value->is_object() ? value : nullptr;
}

Result<std::uint64_t> rid_arg(const InvokeRequest& request) {
  const json* args = args_of(request);
  // The key is looked up before it is indexed, since indexing a const object needs the key to
  // exist. Ids of 2^63 and above read as negative here and are refused too.
  if (!args || !args->contains("rid") || !(*args)["rid"].is_number_integer() || (*args)["rid"].get<std::int64_t>() < 0) {
    return fail(fmt::format("invalid args `rid` for command {}: expected a request id", request.command));
  }
  return (*args)["rid"].get<std::uint64_t>();
}

// Takes an object of strings or a list of pairs; absent or null means no headers. Only the shape
// is checked here, while request_of checks the names and values.
Result<net::Headers> headers_arg(const json& config) {
  net::Headers headers;
  auto it = config.find("headers");
  if (it == config.end() || it->is_null()) return headers;
  constexpr std::string_view kShape = "invalid args `headers`: expected [name, value] pairs of strings";
  if (it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) return fail(std::string(kShape));
      headers.emplace_back(name, value.get<std::string>());
    }
    return headers;
  }
  if (!it->is_array()) return fail(std::string(kShape));
  for (const auto& pair : *it) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return fail(std::string(kShape));
    }
    headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return headers;
}

// No body and an empty body stay apart: absent or null gives nullopt, "" gives an empty string.
// The array [72, 105] gives "Hi".
Result<std::optional<std::string>> body_arg(const json& config) {
  auto it = config.find("data");
  if (it == config.end() || it->is_null()) return std::optional<std::string>{};
  if (it->is_string()) return std::optional<std::string>(it->get<std::string>());
  if (!it->is_array()) return fail("invalid args `data`: expected bytes or a string");
  std::string bytes;
  bytes.reserve(it->size());
  for (const auto& b : *it) {
    // The range is tested on the wide integer, because narrowing first would turn 256 into 0.
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) {
      return fail("invalid args `data`: expected bytes or a string");
    }
    bytes.push_back(static_cast<char>(b.get<std::uint8_t>()));
  }
  return std::optional<std::string>(std::move(bytes));
}

// The request a page described, checked before anything is sent.
Result<net::Request> request_of(const InvokeRequest& request) {
  const json* args = args_of(request);
  const json* config = nullptr;
  if (args && args->contains("clientConfig") && (*args)["clientConfig"].is_object()) config = &(*args)["clientConfig"];
  if (!config) return fail("invalid args `clientConfig` for command plugin:http|fetch: expected an object");
  net::Request out;
  if (auto method = config->find("method"); method != config->end() && !method->is_null()) {
    // An HTTP method and a header name are both tokens in the HTTP grammar, so one check serves
    // both.
    if (!method->is_string() || !net::valid_header_name(method->get_ref<const std::string&>())) {
      return fail("invalid args `method`: expected an HTTP method");
    }
    out.method = method->get<std::string>();
    std::ranges::transform(out.method, out.method.begin(), [](unsigned char c) { return std::toupper(c); });
  }
  auto url = config->find("url");
  if (url == config->end() || !url->is_string()) return fail("The fetch request has no URL");
  // Parsed only to check it: the text sent on is the page's own string, not a rebuilt URL.
  auto parsed = net::parse_web_url(url->get_ref<const std::string&>());
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
    return fail(fmt::format("invalid URL for a fetch: {}", url->get_ref<const std::string&>()));
  }
  out.url = url->get<std::string>();
  auto headers = headers_arg(*config);
  if (!headers) return fail(headers.error());
  // The headers are checked before they move into the request, so one bad name or value fails the
  // whole fetch before it gets an id.
  for (const auto& [name, value] : *headers) {
    if (!net::valid_header_name(name)) return fail(fmt::format("invalid HTTP header name \"{}\"", name));
    if (!net::valid_header_value(value)) return fail(fmt::format("invalid HTTP header value for {}", name));
  }
  out.headers = std::move(*headers);
  auto body = body_arg(*config);
  if (!body) return fail(body.error());
  out.body = std::move(*body);
  return out;
}

// Pairs rather than an object, so that repeated names such as Set-Cookie all reach the page.
json headers_json(const net::Headers& headers) {
  json out = json::array();
  for (const auto& [name, value] : headers) out.push_back(json::array({name, value}));
  return out;
}

// The text after the first space: "404 Not Found" gives "Not Found". A line with '<' in it, or
// with no space, gives an empty text.
std::string reason_of(unsigned status) {
  std::string line = net::status_line(status);
  if (line.find('<') != std::string::npos) return "";
  auto space = line.find(' ');
  return space == std::string::npos ? "" : line.substr(space + 1);
}

// A read's answer: the bytes, then 1 when they are the body's last, else 0.
json piece_json(std::string_view bytes, bool last) {
  json out = json::array();
  out.get_ref<json::array_t&>().reserve(bytes.size() + 1);
  // unsigned char keeps bytes from 0x80 up at 128 to 255 where plain char may be negative. "Hi" as
  // the last piece becomes [72, 105, 1].
  for (unsigned char c : bytes) out.push_back(c);
  out.push_back(last ? 1 : 0);
  return out;
}

// The URL as logs may show it: no query, no fragment (they may carry tokens).
std::string loggable(const std::string& url) {
  // find gives npos, the largest value, for a missing mark, so min picks the earlier mark present,
  // and with neither the whole URL stays.
  return url.substr(0, std::min(url.find('?'), url.find('#')));
}

}  // namespace

// Shared between the table and the running transfer, so it outlives its table entry while a
// transfer still uses it. `window` and `request` are set before it enters the table and only read
// afterwards; the flags, buffer and parked replies change under `mutex`.
struct PageFetches::Exchange {
  std::string window;
  net::Request request;
  std::stop_source stop;

  std::mutex mutex;
  std::condition_variable room;  // the transfer waits here while the page has not read enough
  bool sent = false;
  bool head_seen = false;
  // The transfer succeeded; the buffer may still hold bytes the page has not read.
  bool ended = false;
  // The page was told the end (the last piece or the failure): the id is dropped at the next open.
  bool finished = false;
  // Why the exchange broke off. Cancelling and the end of the transfer fill it only when empty, so
  // an earlier reason stands.
  std::optional<std::string> failure;
  std::string buffered;
  std::optional<Reply> head_reply;  // a send waiting for the answer's head
  std::optional<Reply> body_reply;  // a read waiting for bytes

  // The next piece for a read, taken from the buffer; the lock is held.
  json take_piece() {
    const std::size_t n = std::min(buffered.size(), kPieceLimit);
    // Last only when the transfer has ended and this piece empties the buffer. With 100000 bytes
    // left after the end, one read gets 65536 bytes and a 0, the next 34464 and a 1. An empty
    // buffer after the end gives just [1].
    const bool last = ended && n == buffered.size();
    finished = last;
    // Built before the erase, because the view points into the buffer.
    json out = piece_json(std::string_view(buffered).substr(0, n), last);
    buffered.erase(0, n);
    // The transfer may be waiting for the space just freed.
    room.notify_all();
    return out;
  }
};

namespace {

// A moved-from optional still counts as holding a value, so the reset is what empties the slot and
// keeps a reply from being answered twice.
template <typename T>
std::optional<T> take(std::optional<T>& slot) {
  std::optional<T> out = std::move(slot);
  slot.reset();
  return out;
}

}  // namespace

// No overall time-out: a streamed answer (the chat's events) may run for minutes; the page cancels
// what it no longer wants.
PageFetches::PageFetches(RunBlocking run_blocking)
    : PageFetches(net::Client::build_with_fallback({.connect_timeout = std::chrono::seconds(10)}),
                  std::move(run_blocking)) {}

PageFetches::PageFetches(net::Client client, RunBlocking run_blocking)
    : client_(std::move(client)), run_blocking_(std::move(run_blocking)) {}

// Signals the transfers but does not wait for them: their tasks hold the Exchange and a client of
// their own, not this object. Taking the inner lock before notifying means a transfer either sees
// the stop when it tests for room or is already waiting and gets woken.
PageFetches::~PageFetches() {
  std::lock_guard lock(mutex_);
  for (auto& [rid, exchange] : open_) {
    exchange->stop.request_stop();
    std::lock_guard inner(exchange->mutex);
    exchange->room.notify_all();
  }
  open_.clear();
}

bool PageFetches::dispatch(InvokeRequest& request) {
  const std::string& name = request.command;
  if (name == "plugin:http|fetch") {
    open(request);
  } else if (name == "plugin:http|fetch_send") {
    send(request);
  } else if (name == "plugin:http|fetch_read_body") {
    read_body(request);
  } else if (name == "plugin:http|fetch_cancel") {
    cancel(request, false);
  } else if (name == "plugin:http|fetch_cancel_body") {
    cancel(request, true);
  } else {
    return false;
  }
  return true;
}

// Finished exchanges can linger in the table until the next open, so they are left out of the
// count.
std::size_t PageFetches::open_requests() const {
  std::lock_guard lock(mutex_);
  return std::ranges::count_if(open_, [](const auto& entry) {
    std::lock_guard inner(entry.second->mutex);
    return !entry.second->finished;
  });
}

void PageFetches::open(InvokeRequest& request) {
  auto built = request_of(request);
  if (!built) return (void)request.reply.error(built.error());
  auto exchange = std::make_shared<Exchange>();
  exchange->window = request.window_label;
  exchange->request = std::move(*built);
  std::uint64_t rid = 0;
  {
    std::lock_guard lock(mutex_);
    // A transfer has no access to the table and can only mark its exchange finished, so such
    // entries are swept out here.
    std::erase_if(open_, [](const auto& entry) {
      std::lock_guard inner(entry.second->mutex);
      return entry.second->finished;
    });
    rid = next_rid_++;
    // Filed before the id is answered, so the page's next command finds it.
    open_.emplace(rid, exchange);
  }
  request.reply.ok(rid);
}

// On null the request has already been answered with an error, so callers just return. The
// returned pointer keeps the exchange alive after the table lock is dropped.
std::shared_ptr<PageFetches::Exchange> PageFetches::find(const InvokeRequest& request, std::uint64_t& rid) {
  auto id = rid_arg(request);
  if (!id) {
    request.reply.error(id.error());
    return nullptr;
  }
  rid = *id;
  std::lock_guard lock(mutex_);
  auto it = open_.find(rid);
  // Another window's request is answered as if it did not exist: ids are small counters.
  const bool finished = it != open_.end() && [&] {
    std::lock_guard inner(it->second->mutex);
    return it->second->finished;
  }();
  // Unknown, finished and foreign ids share one error, so the answer does not tell them apart.
  if (it == open_.end() || finished || it->second->window != request.window_label) {
    request.reply.error(not_found(rid));
    return nullptr;
  }
  return it->second;
}

// Called with no exchange lock held, because the table lock comes first in the lock order. An id
// already gone is no error.
void PageFetches::forget(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  open_.erase(rid);
}

// Parks the reply and starts the transfer. The reply is answered by the response head, by a failed
// transfer or by a cancel, whichever takes it first.
void PageFetches::send(InvokeRequest& request) {
  std::uint64_t rid = 0;
  auto exchange = find(request, rid);
  if (!exchange) return;
  {
    std::lock_guard lock(exchange->mutex);
    if (exchange->sent) return (void)request.reply.error(fmt::format("fetch request {} was already sent", rid));
    // Both are set before the task starts, since the head may arrive before run_blocking_ returns.
    exchange->sent = true;
    exchange->head_reply = request.reply;
  }
  logger("fenlo_lib::page_fetch")
      ->debug("[fetch] {} {} for {}", exchange->request.method, loggable(exchange->request.url), exchange->window);
  run_blocking_([client = client_, exchange, rid] {
    // A copy, so the stop token and callbacks stay with this transfer while a cancel may read the
    // stored request for its log line.
    net::Request outgoing = exchange->request;
    outgoing.stop = exchange->stop.get_token();
    outgoing.on_head = [&](const net::Response& head) {
      json answer = {{"status", head.status},
                     {"statusText", reason_of(head.status)},
                     {"url", head.url},
                     {"headers", headers_json(head.headers)},
                     {"rid", rid}};
      std::optional<Reply> reply;
      {
        std::lock_guard lock(exchange->mutex);
        // A cancel has already taken and answered the parked send, so nothing is reported here.
        if (exchange->stop.stop_requested()) return false;
        exchange->head_seen = true;
        reply = take(exchange->head_reply);
      }
      if (reply) reply->ok(std::move(answer));
      return true;
    };
    outgoing.on_body_data = [&](std::string_view piece) {
      std::optional<Reply> reply;
      json answer;
      {
        std::unique_lock lock(exchange->mutex);
        // The size is tested before the piece is added, so a buffer one byte under the limit still
        // takes a whole piece and may pass it. The 60 seconds start anew with each piece.
        const bool has_room = exchange->room.wait_for(lock, kUnreadLimit, [&] {
          return exchange->buffered.size() < kFetchBufferLimit || exchange->stop.stop_requested();
        });
        // Tested before has_room, since a stop also ends the wait with true.
        if (exchange->stop.stop_requested()) return false;
        if (!has_room) {
          exchange->failure = "the page stopped reading the answer";
          return false;
        }
        exchange->buffered.append(piece);
        // A read is parked only while the buffer is empty, so it gets the start of this piece at
        // once; anything beyond kPieceLimit stays for the next read.
        if (exchange->body_reply) {
          reply = take(exchange->body_reply);
          answer = exchange->take_piece();
        }
      }
      if (reply) reply->ok(std::move(answer));
      return true;
    };
    auto result = client.send(outgoing);

    std::optional<Reply> head_reply;
    std::optional<Reply> body_reply;
    json body_answer;
    std::string error;
    {
      std::lock_guard lock(exchange->mutex);
      if (result) {
        // Set before take_piece, so a read still waiting on the empty buffer gets [1] and the
        // exchange counts as finished.
        exchange->ended = true;
        if (exchange->body_reply) {
          body_reply = take(exchange->body_reply);
          body_answer = exchange->take_piece();
        }
      } else {
        if (!exchange->failure) {
          // A reason stored earlier, such as the page no longer reading, is kept over the client's
          // own error.
          exchange->failure = exchange->stop.stop_requested() ? std::string(kCancelled) : result.error().message;
        }
        error = *exchange->failure;
        head_reply = take(exchange->head_reply);
        body_reply = take(exchange->body_reply);
        // Finished only if a parked reply carries the failure to the page. Otherwise the entry
        // stays, so that the next read can report it.
        exchange->finished = head_reply || body_reply;
      }
    }
    if (!result) {
      logger("fenlo_lib::page_fetch")
          ->debug("[fetch] {} {} failed: {}", outgoing.method, loggable(outgoing.url), error);
    }
    // The fetch_send answer, or the end of a read that was waiting (the page forgets the id then).
    if (head_reply) head_reply->error(error);
    if (body_reply && result) body_reply->ok(std::move(body_answer));
    if (body_reply && !result) body_reply->error(error);
  });
}

// Answers at once if there is something to tell, else parks the reply for the transfer to answer.
// Bytes that arrived before a failure are handed out first, marked 0, and the failure is told once
// the buffer is empty.
void PageFetches::read_body(InvokeRequest& request) {
  std::uint64_t rid = 0;
  auto exchange = find(request, rid);
  if (!exchange) return;
  std::optional<json> answer;
  std::optional<std::string> error;
  bool finished = false;
  {
    std::lock_guard lock(exchange->mutex);
    if (!exchange->head_seen) {
      // A read ahead of the head gets an error rather than a wait, and the id stays usable unless
      // the transfer has failed.
      error = exchange->failure.value_or(fmt::format("fetch request {} has no answer yet", rid));
      finished = exchange->failure.has_value();
    } else if (!exchange->buffered.empty() || exchange->ended) {
      answer = exchange->take_piece();
      // The closing mark is there even in an empty piece, so back() has a value to read.
      finished = answer->back() == 1;
    } else if (exchange->failure) {
      error = *exchange->failure;
      finished = true;
    } else if (exchange->body_reply) {
      error = fmt::format("fetch request {} already has a read waiting", rid);
    } else {
      exchange->body_reply = request.reply;
    }
  }
  // Dropped before the answer goes out, so the id is already gone when the page hears of the end.
  if (finished) forget(rid);
  if (answer) request.reply.ok(std::move(*answer));
  if (error) request.reply.error(*error);
}

// Both cancel commands end the whole exchange; `body_only` changes just the log line. A parked
// send or read fails with the cancel text before the cancel itself is answered with null.
void PageFetches::cancel(InvokeRequest& request, bool body_only) {
  std::uint64_t rid = 0;
  auto exchange = find(request, rid);
  if (!exchange) return;
  std::optional<Reply> head_reply;
  std::optional<Reply> body_reply;
  {
    std::lock_guard lock(exchange->mutex);
    // Stop, reason and emptied slots change under one lock, so a transfer that ends later finds no
    // reply left to answer.
    exchange->stop.request_stop();
    if (!exchange->failure) exchange->failure = std::string(kCancelled);
    head_reply = take(exchange->head_reply);
    body_reply = take(exchange->body_reply);
    exchange->buffered.clear();
    // Wakes a transfer waiting for room, which would otherwise sit out the rest of its wait.
    exchange->room.notify_all();
  }
  forget(rid);
  if (head_reply) head_reply->error(std::string(kCancelled));
  if (body_reply) body_reply->error(std::string(kCancelled));
  logger("fenlo_lib::page_fetch")->debug("[fetch] {} {} cancelled{}", exchange->request.method,
                                         loggable(exchange->request.url), body_only ? " while reading" : "");
  request.reply.ok(nullptr);
}

}  // namespace fenlo::desktop
