/*
 * Sends HTTP requests through libcurl and follows redirects itself, within one origin. Each hop
 * gets a new handle and a new Transfer, which the callbacks fill or bypass in favour of the
 * request's own handlers. The redirect decision is made twice from the same inputs, once when a
 * head ends and once after the transfer, so a head passed on as final is never followed
 * afterwards. The time budget runs from the start of send() across all hops, while stop requests
 * and very long limits are checked in the progress callback.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <mutex>

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "net/curl_transfer.hpp"
#include "net/web_url.hpp"

namespace fenlo::net {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Header lines arrive from libcurl with their line ending, which is removed here too.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.first, name)) return true;
  }
  return false;
}

bool is_followable_redirect(unsigned status) {
  // Other 3xx answers, such as 304, go back to the caller as they are.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect answer leads when it is to be followed: within the same origin and the hop limit.
std::optional<std::string> redirect_target(const Response& response, const std::string& url, int hop,
                                           int max_redirects) {
  auto location = response.header("Location");
  // Hops count from 0, so a limit of 0 follows nothing and a limit of 3 allows at most four
  // requests.
  if (!is_followable_redirect(response.status) || !location || hop >= max_redirects) return std::nullopt;
  auto base = parse_web_url(url);
  auto reference = boost::urls::parse_uri_reference(*location);
  if (!base || !reference) return std::nullopt;
  boost::urls::url next;
  // Location may be relative: "/b" is resolved against the URL just requested.
  if (!boost::urls::resolve(*base, *reference, next)) return std::nullopt;
  auto target = parse_web_url(next.buffer());
  // The caller's headers are sent again on the next hop, so staying within the origin keeps them
  // from reaching another server. A redirect elsewhere is returned as an ordinary response.
  if (!target || origin_of(*target) != origin_of(*base)) return std::nullopt;
  return std::string(target->buffer());
}

// State of a single hop. The pointers borrow from locals of send(), which outlive the transfer.
struct Transfer {
  Response response;
  bool head_complete = false;
  const Request* request = nullptr;
  CURL* curl = nullptr;
  const std::string* url = nullptr;
  int hop = 0;
  int max_redirects = 0;
  // The final head went to the request's on_head: the body goes to on_body_data.
  bool streaming = false;
};

// At the end of a head: hands the final one to a streaming request; false aborts the transfer.
bool finish_head(Transfer& t) {
  if (t.request == nullptr || !t.request->on_head) return true;
  long status = 0;
  // A status below 200, such as 100, is interim and another head follows, so it is not handed
  // over.
  if (curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 200) return true;
  Response head;
  head.status = static_cast<unsigned>(status);
  head.headers = t.response.headers;
  head.url = *t.url;
  // The body of a redirect that will be followed is not the caller's answer; it collects in this
  // Transfer and vanishes with it.
  if (redirect_target(head, *t.url, t.hop, t.max_redirects)) return true;
  t.streaming = true;
  return t.request->on_head(head);
}

// libcurl calls this once per header line, status line and closing blank line included. Returning
// anything but the full length aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new head (after 100 Continue or a redirect curl was not asked to follow) starts over.
    t.response.headers.clear();
    t.head_complete = false;
  } else if (line == "\r\n" || line == "\n") {
    // Set before on_head runs, so a refusal by the caller is reported as a failure of the body
    // stage.
    t.head_complete = true;
    if (!finish_head(t)) return 0;
  } else if (auto field = parse_header_line(line)) {
    t.response.headers.push_back(std::move(*field));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  // Streamed data is not kept in the response. With on_head but no on_body_data, the body is still
  // collected below.
  if (t.streaming && t.request->on_body_data) {
    return t.request->on_body_data(std::string_view(data, size * count)) ? size * count : 0;
  }
  t.response.body.append(data, size * count);
  long status = 0;
  // Only the bytes of successful answers are reported, so error pages and redirects do not count
  // as progress.
  if (t.request != nullptr && t.request->on_body_piece &&
      curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 200 && status < 300) {
    std::optional<std::uint64_t> announced;
    if (auto length = t.response.header("Content-Length")) {
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
      // The whole text must be a number: "12abc" parses as 12 but stops early, so no length is
      // announced.
      if (ec == std::errc() && end == length->data() + length->size()) announced = value;
    }
    t.request->on_body_piece(size * count, announced);
  }
  return size * count;
}

// The longest limit libcurl holds: it takes a long of milliseconds (32 bits on Windows) and keeps
// it in 32 unsigned bits, so 24.8 days on Windows and 49.7 on Linux.
constexpr std::chrono::milliseconds kLongestCurlLimit{std::min<long long>(LONG_MAX, UINT_MAX)};

// Zero or less means earlier hops used up the budget: 5000 ms with 5200 already spent leaves -200,
// which becomes 1 and ends the next transfer almost at once.
long clamp_ms(std::chrono::milliseconds d) {
  if (d.count() <= 0) return 1;  // curl reads 0 as "no limit"
  return static_cast<long>(std::min(d, kLongestCurlLimit).count());
}

// What ends a transfer from its progress callback: the request's own stop, its client's, and a
// limit longer than libcurl holds, counted from the start of the send.
struct StopTokens {
  std::stop_token request;
  std::stop_token client;
  std::optional<std::chrono::milliseconds> limit;
  std::chrono::steady_clock::time_point started;
  // libcurl reports every abort from the callback alike; this flag lets send() describe the limit
  // as a timeout.
  bool timed_out = false;
};

// Any nonzero result aborts the transfer. The limit is tested first, so it wins when a stop was
// requested as well.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* stop = static_cast<StopTokens*>(user);
  if (stop->limit && std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           stop->started) >= *stop->limit) {
    stop->timed_out = true;
    return 1;
  }
  return stop->request.stop_requested() || stop->client.stop_requested() ? 1 : 0;
}

}  // namespace

// The connection cache shared by every transfer of one pooled client.
struct Client::Pool {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, so a DNS lookup need not wait for the connection
  // cache.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Pool() {
    share = curl_share_init();
    // A constructor has no result to return, so build() checks for the null share.
    if (share == nullptr) return;
    // The plus turns the lambda into a plain function pointer, which the variadic setopt call
    // needs.
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
      static_cast<Pool*>(p)->locks[d].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) {
      static_cast<Pool*>(p)->locks[d].unlock();
    });
    // libcurl keeps this address for the lock callbacks, so a Pool must stay where it was created;
    // copying is disabled for that reason.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    // The share may go only after the handles using it are gone, which is why send() holds its own
    // shared_ptr to the pool.
    if (share != nullptr) curl_share_cleanup(share);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
};

// With repeated headers the last value wins; callers who need all of them read the headers list.
std::optional<std::string> Response::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) found = value;
  }
  return found;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  for (unsigned char c : name) {
    if (!std::isalnum(c) && kTokenPunct.find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Carriage return and line feed fall below 32, so a value cannot end its line and begin
    // another header. Tabs and bytes from 128 up are allowed.
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line) {
  // Splits at the first colon only: "X: a:b" gives "X" and "a:b".
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))};
}

Client Client::build_with_fallback(ClientOptions options) {
  if (auto client = build(options)) return std::move(*client);
  ClientOptions fallback = options;
  // Replaces a connect timeout that build() rejects as out of range.
  fallback.connect_timeout = std::chrono::seconds(10);
  if (auto client = build(fallback)) return std::move(*client);
  // Gets past a share that could not be created; each transfer then uses a connection of its own.
  fallback.pool_connections = false;
  // Only a libcurl that cannot start at all refuses this; nothing can be sent then.
  return std::move(build(fallback).value());
}

Result<Client> Client::build(ClientOptions options) {
  if (options.connect_timeout && *options.connect_timeout > std::chrono::milliseconds(LONG_MAX)) {
    return fail("time-out out of range");
  }
  if (options.max_redirects < 0) return fail("negative redirect limit");
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("libcurl failed to initialise");
  Client client;
  client.options_ = std::move(options);
  if (client.options_.pool_connections) {
    // Copies of the client point to this same pool and so reuse each other's connections.
    client.pool_ = std::make_shared<Pool>();
    if (client.pool_->share == nullptr) return fail("libcurl could not create a connection pool");
  }
  return client;
}

std::expected<Response, SendError> Client::send(const Request& request) const {
  // Checked before any handle exists, so a bad header fails without network traffic.
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name)) {
      return std::unexpected(SendError{SendError::Stage::request,
                                       fmt::format("invalid HTTP header name \"{}\"", name)});
    }
    if (!valid_header_value(value)) {
      return std::unexpected(SendError{SendError::Stage::request,
                                       fmt::format("invalid HTTP header value for {}", name)});
    }
  }

  // What the transfer uses of the client is its own from here on.
  const ClientOptions options = options_;
  const std::shared_ptr<Pool> pool = pool_;
  const auto started = std::chrono::steady_clock::now();
  // The request's own timeout replaces the client's, whether shorter or longer.
  std::optional<std::chrono::milliseconds> budget = request.timeout ? request.timeout : options.timeout;
  // A limit beyond libcurl's is kept by the progress callback instead.
  StopTokens stop{request.stop, options.stop, budget && *budget > kLongestCurlLimit ? budget : std::nullopt, started};
  // Redirects may change these four, so the loop works on copies and the caller's request stays as
  // it was.
  std::string method = request.method;
  std::string url = request.url;
  Headers headers = request.headers;
  std::optional<std::string> body = request.body;

  // Leaves only by returning an error or a final response; the hop limit in redirect_target()
  // bounds the repeats.
  for (int hop = 0;; ++hop) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
      return std::unexpected(SendError{SendError::Stage::request, "libcurl could not start a transfer"});
    }
    Transfer transfer;
    transfer.request = &request;
    transfer.curl = curl;
    transfer.url = &url;
    transfer.hop = hop;
    transfer.max_redirects = options.max_redirects;
    char error_text[CURL_ERROR_SIZE] = {0};
    set_transfer_basics(curl, url, error_text, options.ca_file);
    if (options.connect_timeout) {
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(*options.connect_timeout));
    }
    // Each hop gets what is left: 30000 ms with 12000 spent gives 18000. When stop.limit is set,
    // the progress callback measures the whole span instead.
    if (budget && !stop.limit) {
      auto left = *budget - std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, clamp_ms(left));
    }
    if (options.low_speed_time) {
      // Gives up once the transfer has stayed below 1 byte per second for low_speed_time.
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time->count()));
    }
    if (pool) {
      curl_easy_setopt(curl, CURLOPT_SHARE, pool->share);
    } else {
      // Without a pool the connection is opened for this transfer and closed after it.
      curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    }
    if (options.keepalive_probes) {
      curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 10L);
      curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 5L);
      curl_easy_setopt(curl, CURLOPT_UPKEEP_INTERVAL_MS, 10000L);
    }
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // CUSTOMREQUEST changes only the word on the request line. Without NOBODY, libcurl would wait
    // for a body that an answer to HEAD never has.
    if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (body) {
      // The explicit size lets the body contain zero bytes. POSTFIELDS is not copied, so body must
      // stay unchanged until the transfer ends.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    }

    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
      // "Name:" would make curl drop the header; "Name;" sends it with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      // The list copies the text, so the local line may go away.
      list = curl_slist_append(list, line.c_str());
    }
    // curl's own additions that the caller did not ask for.
    if (body && !has_header(headers, "Content-Type")) list = curl_slist_append(list, "Content-Type:");
    // Otherwise libcurl may announce a larger body with "Expect: 100-continue" and wait for the
    // server before sending it.
    if (!has_header(headers, "Expect")) list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // libcurl calls the progress function only when NOPROGRESS is 0, so it is switched on just
    // when there is something to check.
    if (stop.request.stop_possible() || stop.client.stop_possible() || stop.limit) {
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
    }

    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    // Must be read before cleanup frees the handle. It stays 0 when no status line arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // Freed after the handle, which refers to the list until then.
    curl_slist_free_all(list);

    if (code != CURLE_OK) {
      std::string description =
          stop.timed_out ? fmt::format("Operation timed out after {} milliseconds", stop.limit->count())
          : error_text[0] != '\0' ? std::string(error_text)
                                 : std::string(curl_easy_strerror(code));
      // A refused connection has status 0 and is a request failure; a connection lost after a
      // complete 200 head is a body failure. The status is passed along in both cases.
      auto stage = transfer.head_complete && status > 0 ? SendError::Stage::body
                                                        : SendError::Stage::request;
      return std::unexpected(SendError{stage, description, static_cast<unsigned>(status)});
    }
    transfer.response.status = static_cast<unsigned>(status);
    transfer.response.url = url;

    auto target = redirect_target(transfer.response, url, hop, options.max_redirects);
    if (!target) return std::move(transfer.response);

    // 303, and 301/302 after a POST, turn into a GET without the body, as browsers do.
    unsigned s = transfer.response.status;
    // Other cases keep method and body: 307 and 308 always, and a PUT answered with 301. A HEAD
    // answered with 303 stays HEAD.
    if ((s == 303 && method != "HEAD") || ((s == 301 || s == 302) && method == "POST")) {
      method = "GET";
      body.reset();
      // These headers describe a body that is no longer sent.
      std::erase_if(headers, [](const auto& h) {
        return iequals(h.first, "Content-Type") || iequals(h.first, "Content-Length") ||
               iequals(h.first, "Content-Encoding") || iequals(h.first, "Transfer-Encoding");
      });
    }
    // Replaced only now, when the handle that used the old URL is gone.
    url = std::move(*target);
  }
}

std::string decode_text(std::string_view bytes, std::string_view content_type) {
  std::string charset = "utf-8";
  std::string lowered(content_type);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto at = lowered.find("charset="); at != std::string::npos) {
    // Lowercasing keeps the length, so the position found in the copy also fits the original; 8 is
    // the length of "charset=". From charset="ISO-8859-1"; x=1 the cut at the semicolon and the
    // removal of the quotes leave ISO-8859-1, which then becomes windows-1252.
    std::string_view value = std::string_view(content_type).substr(at + 8);
    value = value.substr(0, value.find(';'));
    value = trim_ows(value);
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // An empty value leaves the default of UTF-8.
    if (!value.empty()) charset = std::string(value);
  }
  std::string label = charset;
  for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Browsers read these labels as windows-1252, and so does the web's encoding standard.
  if (label == "iso-8859-1" || label == "latin1" || label == "us-ascii" || label == "ascii" ||
      label == "l1" || label == "iso8859-1") {
    charset = "windows-1252";
  }

  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status)) {
    // ICU functions do nothing while status holds a failure, so it must be reset before the second
    // try. An unknown charset name is thus read as UTF-8.
    status = U_ZERO_ERROR;
    converter = ucnv_open("UTF-8", &status);
  }
  // With no converter at all, the bytes are returned undecoded.
  if (U_FAILURE(status)) return std::string(bytes);
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), converter, status);
  ucnv_close(converter);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string status_line(unsigned status) {
  namespace bh = boost::beast::http;
  auto known = bh::int_to_status(status);
  // 404 gives "404 Not Found", while a number the library does not know keeps its digits with a
  // fixed note.
  if (known == bh::status::unknown) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, std::string_view(bh::obsolete_reason(known)));
}

}  // namespace fenlo::net
