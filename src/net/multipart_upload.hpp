// One file sent as the single part of a multipart form, pulled from the caller piece by piece
// while libcurl sends it, so a recording of hours is never held in memory. No overall time-out:
// the caller's watch, asked about once a second while the transfer runs, decides when to give up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.hpp"

namespace fenlo::net {

struct MultipartFile {
  std::string field;         // the part's name
  std::string file_name;     // its file name
  std::string content_type;  // e.g. "audio/wav"
  std::uint64_t size = 0;    // the declared length; the body must give exactly this many bytes
  // The next piece (at most `max` bytes); empty at the end; an error ends the transfer.
  std::function<Result<std::vector<char>>(std::size_t max)> read;
};

struct MultipartRequest {
  std::string url;
  Headers headers;  // sent as given; the multipart content type with its boundary is added
  MultipartFile file;
  std::chrono::milliseconds connect_timeout{15'000};
  std::string ca_file;  // PEM bundle to trust instead of the system's
  // Asked repeatedly while the transfer runs (at least about once a second); a text abandons the
  // transfer with that text. `headers_received` tells whether the response head has arrived.
  std::function<std::optional<std::string>(bool headers_received)> watch;
};

// Where the transfer ended: the answer, the watch's text, or the transfer's own failure.
struct MultipartError {
  enum class Kind { watch, send, body } kind = Kind::send;
  std::string message;
};

std::expected<Response, MultipartError> post_multipart_file(const MultipartRequest& request);

}  // namespace fenlo::net
