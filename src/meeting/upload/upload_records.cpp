/*
 * Turns a finished recording into an upload and reads back the server's answer. The parameters
 * pick one of two endpoints, depending on whether they carry a recovery link. The body stream owns
 * its descriptor from opening to destruction, and each read also stamps a time into the progress
 * object it shares with the watchdog. JSON errors travel up unchanged from the inner readers and
 * become plain text only in the outermost function.
 */
#include "meeting/upload/upload_records.hpp"

#include <cerrno>

#include "base/posix_files.hpp"

#include <fmt/format.h>

#include "base/state_files.hpp"
#include "base/strict_json.hpp"
#include "net/web_url.hpp"

namespace fenlo::meeting::upload {
namespace sj = fenlo::strict_json;

namespace {

using persist::errno_text;

sj::Read<UploadedMeeting> read_meeting(const sj::Value& v) {
  if (!v.is_object()) return std::unexpected(sj::invalid_type(v, "struct UploadedMeeting"));
  constexpr std::string_view keys[] = {"id", "notebook_id", "status"};
  UploadedMeeting m;
  // The index passed to the callback is the position in keys, so reordering that list means
  // changing the tests on i and the check of entry 0 below.
  auto seen = sj::read_fields(v, keys, [&](std::size_t i, const sj::Value& x) -> sj::Read<void> {
    if (i == 0) {
      auto s = sj::read_string(x);
      if (!s) return std::unexpected(s.error());
      m.id = *s;
      return {};
    }
    auto s = sj::read_optional<std::string>(x, sj::read_string);
    if (!s) return std::unexpected(s.error());
    (i == 1 ? m.notebook_id : m.status) = *s;
    return {};
  });
  if (!seen) return std::unexpected(seen.error());
  // Only "id" is required; the other two simply stay empty when they are missing.
  if (!(*seen)[0]) return std::unexpected(sj::missing_field(v, "id"));
  return m;
}

}  // namespace

// "team/notes//" becomes "team/notes", and "/" alone becomes empty. The speaker count and mode
// stay 0 and the recovery link stays unset until the caller fills them in.
UploadParams build_upload_params(std::string name, std::string language, std::string folder_prefix) {
  while (!folder_prefix.empty() && folder_prefix.back() == '/') folder_prefix.pop_back();
  UploadParams p;
  p.name = std::move(name);
  p.language = std::move(language);
  p.folder_prefix = std::move(folder_prefix);
  p.output_format = "transcript";
  return p;
}

Result<std::string> upload_request_url(const UploadParams& p, std::string_view base_url) {
  if (p.realtime) {
    // The two bases are compared as exact text, so even a differing trailing slash counts as
    // another server.
    if (p.realtime->api_base != base_url) return fail(std::string(kSignInToOriginalServer));
    return fmt::format("{}/api/realtime/recordings/{}/recover?sessionId={}", p.realtime->api_base,
                       net::percent_encode(p.realtime->meeting_id), net::percent_encode(p.realtime->session_id));
  }
  // The texts are percent-encoded so that an "&" in a name cannot start a new parameter; the two
  // numbers need no encoding.
  return fmt::format("{}/api/upload/transcript?name={}&language={}&folder_prefix={}&num_speakers={}&transcribe_mode={}&output_format={}",
                     base_url, net::percent_encode(p.name), net::percent_encode(p.language), net::percent_encode(p.folder_prefix),
                     p.num_speakers, p.transcribe_mode, net::percent_encode(p.output_format));
}

Result<UploadBodyStream> UploadBodyStream::open(const std::filesystem::path& path,
                                                std::shared_ptr<UploadProgress> progress, Clock& clock) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The text is taken before close, which may overwrite errno.
    auto e = errno_text();
    ::close(fd);
    return fail(e);
  }
  return UploadBodyStream(fd, static_cast<std::uint64_t>(st.st_size), std::move(progress), clock);
}

// Setting the source's descriptor to -1 keeps its destructor from closing the file twice. The
// source also loses its progress object, so next() must not be called on it again.
UploadBodyStream::UploadBodyStream(UploadBodyStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      progress_(std::move(other.progress_)),
      clock_(other.clock_),
      ended_(other.ended_) {}

UploadBodyStream::~UploadBodyStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t UploadBodyStream::elapsed_ms() const {
  auto d = clock_->now() - progress_->started;
  // A clock reading before the start counts as 0; converted to unsigned, a negative value would
  // become huge.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Result<std::vector<char>> UploadBodyStream::next() {
  // Calls after the end read nothing and leave the recorded finish time as it was.
  if (ended_) return std::vector<char>{};
  std::vector<char> buffer(kChunkBytes, 0);
  ssize_t n;
  do {
    n = ::read(fd_, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  // An error leaves body_done unset, so the progress never shows a broken body as complete.
  if (n < 0) return fail(errno_text());
  if (n == 0) {
    ended_ = true;
    // The time is stored before the flag, so a reader that sees body_done true also finds the
    // final time.
    progress_->body_done_ms.exchange(elapsed_ms());
    progress_->body_done.exchange(true);
    return std::vector<char>{};
  }
  progress_->last_read_ms.exchange(elapsed_ms());
  // A read may return less than a full chunk; this drops the unused zeros behind it.
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::string to_json_text(const UploadedMeeting& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = m.id;
  // Insertion order is kept in the output, so the order of these assignments fixes the order of
  // the keys.
  j["notebook_id"] = m.notebook_id ? nlohmann::ordered_json(*m.notebook_id) : nlohmann::ordered_json(nullptr);
  j["status"] = m.status ? nlohmann::ordered_json(*m.status) : nlohmann::ordered_json(nullptr);
  return sj::dump(j);
}

Result<UploadResponse> upload_response_from_json_text(std::string_view text) {
  auto tree = sj::parse(text);
  if (!tree) return fail(tree.error().text());
  if (!tree->is_object()) return fail(sj::invalid_type(*tree, "struct UploadResponse").text());
  constexpr std::string_view keys[] = {"meeting", "error"};
  UploadResponse r;
  auto seen = sj::read_fields(*tree, keys, [&](std::size_t i, const sj::Value& x) -> sj::Read<void> {
    // A null value counts the same as a missing key. Neither key is required, so the caller has to
    // cope with an answer in which both fields are empty.
    if (x.is_null()) return {};
    if (i == 0) {
      auto m = read_meeting(x);
      if (!m) return std::unexpected(m.error());
      r.meeting = std::move(*m);
      return {};
    }
    auto s = sj::read_string(x);
    if (!s) return std::unexpected(s.error());
    r.error = *s;
    return {};
  });
  if (!seen) return fail(seen.error().text());
  return r;
}

}  // namespace fenlo::meeting::upload
