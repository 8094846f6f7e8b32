/*
 * Posts a form to a server through libcurl and turns the outcome into a response or a classified
 * error. One Transfer on the stack of post_multipart_file is shared by the four callbacks, which
 * libcurl runs on the calling thread during curl_easy_perform, so it needs no lock. While on_read
 * feeds the body out, on_header and on_body gather the answer and on_progress lets the caller's
 * watch break off. What the callbacks left in Transfer is weighed together with libcurl's code
 * once the transfer ends.
 */
#include "net/multipart_upload.hpp"

#include <curl/curl.h>

#include <cstring>
#include <memory>

#include "net/curl_transfer.hpp"

namespace fenlo::net {
namespace {

struct Transfer {
  const MultipartRequest* request = nullptr;
  Response response;
  // Set by the blank line that ends a head and reset by the next status line; it is passed to the
  // watch and later separates body failures from send failures.
  bool head_complete = false;
  std::optional<std::string> watch_text;
  std::optional<std::string> read_error;
  // The piece last pulled from the caller; bytes before piece_at have already gone to libcurl.
  std::vector<char> piece;
  std::size_t piece_at = 0;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.response.headers.clear();  // an interim 1xx head is followed by the real one
    t.head_complete = false;
  } else if (line == "\r\n" || line == "\n") {
    t.head_complete = true;
  } else if (auto field = parse_header_line(line)) {
    t.response.headers.push_back(std::move(*field));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->response.body.append(data, size * count);
  return size * count;
}

// Pulls a new piece only when the last one is used up. A piece larger than the room is spread over
// calls: 10 bytes with room for 4 go out as 4, 4 and 2.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t room = size * count;
  if (t.piece_at >= t.piece.size()) {
    auto next = t.request->file.read(room);
    if (!next) {
      // Kept here because libcurl would only report that a callback aborted, not the reader's
      // reason.
      t.read_error = next.error();
      return CURL_READFUNC_ABORT;
    }
    t.piece = std::move(*next);
    t.piece_at = 0;
    // Returning 0 tells libcurl the body has ended.
    if (t.piece.empty()) return 0;
  }
  std::size_t n = std::min(room, t.piece.size() - t.piece_at);
  std::memcpy(buffer, t.piece.data() + t.piece_at, n);
  t.piece_at += n;
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.request->watch) return 0;
  if (auto text = t.request->watch(t.head_complete)) {
    t.watch_text = std::move(*text);
    // Any non-zero value makes libcurl abort the transfer.
    return 1;
  }
  return 0;
}

}  // namespace

std::expected<Response, MultipartError> post_multipart_file(const MultipartRequest& request) {
  // A line break in a name or value would split into extra header lines, so such a request is
  // refused before anything is sent.
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) {
      return std::unexpected(MultipartError{MultipartError::Kind::send, "invalid HTTP header " + name});
    }
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return std::unexpected(MultipartError{MultipartError::Kind::send, "libcurl failed to initialise"});
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(MultipartError{MultipartError::Kind::send, "libcurl could not start a transfer"});
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(curl_mime_init(curl.get()), curl_mime_free);
  Transfer transfer{.request = &request};

  curl_mimepart* part = curl_mime_addpart(mime.get());
  curl_mime_name(part, request.file.field.c_str());
  curl_mime_filename(part, request.file.file_name.c_str());
  if (curl_mime_type(part, request.file.content_type.c_str()) != CURLE_OK) {
    return std::unexpected(MultipartError{MultipartError::Kind::send, "invalid content type"});
  }
  // The size given up front lets libcurl announce the length before reading the file.
  curl_mime_data_cb(part, static_cast<curl_off_t>(request.file.size), on_read, nullptr, nullptr, &transfer);

  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  set_transfer_basics(c, request.url, error_text, request.ca_file);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
  curl_slist* raw = nullptr;
  for (const auto& [name, value] : request.headers) raw = curl_slist_append(raw, (name + ": " + value).c_str());
  // A name with nothing after the colon removes libcurl's own Expect header, so the body isn't
  // held back waiting for a 100 response.
  raw = curl_slist_append(raw, "Expect:");
  list.reset(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, raw);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // The progress function is called only when NOPROGRESS is off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

  CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Tested before the code, since a watch that gave up also shows as a libcurl failure.
  if (transfer.watch_text) return std::unexpected(MultipartError{MultipartError::Kind::watch, *transfer.watch_text});
  // A service may answer early (413 while the body is still going out) and close: that answer
  // counts as the answer.
  if (code != CURLE_OK && !(transfer.head_complete && status >= 300)) {
    std::string description = transfer.read_error ? *transfer.read_error
                              : error_text[0] != '\0' ? std::string(error_text)
                                                      : std::string(curl_easy_strerror(code));
    auto kind = transfer.head_complete ? MultipartError::Kind::body : MultipartError::Kind::send;
    return std::unexpected(MultipartError{kind, description});
  }
  transfer.response.status = static_cast<unsigned>(status);
  transfer.response.url = request.url;
  return std::move(transfer.response);
}

}  // namespace fenlo::net
