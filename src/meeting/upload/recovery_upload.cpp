/*
 * Posts the WAV file as a multipart body read piece by piece, then checks that the answer names
 * the expected recording. The body stream and the watchdog share one UploadProgress: the watchdog
 * judges from its read times whether the transfer has stalled or the answer is overdue. Failures
 * come back as errors, and the caller uses their status, where there is one, to decide whether the
 * server recording must be replaced.
 */
#include "meeting/upload/recovery_upload.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "net/multipart_upload.hpp"

namespace fenlo::meeting::upload {
namespace {

auto log() { return logger(kUploadTarget); }

// Without a status the upload loop cannot take the error for a 403 or 404, so it does not create a
// new server recording because of it.
live::RealtimeApiError plain(std::string message) { return live::RealtimeApiError{std::move(message), std::nullopt}; }

// Stops at zero, because an unsigned difference would wrap when the stamp is later than the time
// already read, and would trip a limit at once.
std::uint64_t saturating_minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The request body: the WAV file's pieces, in order.
std::function<Result<std::vector<char>>(std::size_t)> body_reader(UploadBodyStream& body, std::uint64_t size) {
  // Holds the stream by reference, so the stream must outlive the request. The requested size is
  // ignored: each call returns whatever piece the stream yields.
  return [&body, size, sent = std::uint64_t{0}](std::size_t) mutable -> Result<std::vector<char>> {
    auto piece = body.next();
    if (!piece) return piece;
    sent += piece->size();
    // The client stops asking once the declared length went out; the stream still has
    // to see its end, which is when the answer's time starts.
    if (!piece->empty() && sent >= size) {
      // With a size of 100 and pieces of 60 and 40, the second call reaches 100 and reads once
      // more. Only an error from that extra read matters; its data is dropped.
      if (auto end = body.next(); !end) return end;
    }
    return piece;
  };
}

// The upload's watchdog: a body that stops being read or an answer that does not come gives up.
std::function<std::optional<std::string>(bool)> upload_watch(Clock& clock, std::shared_ptr<UploadProgress> progress) {
  // Shared, so that copies of the returned function agree on when the headers were first seen.
  auto head_at = std::make_shared<std::optional<std::uint64_t>>();
  return [&clock, progress = std::move(progress), head_at](bool headers_received) -> std::optional<std::string> {
    // Milliseconds since the upload started, not below zero; the stamps in the progress record are
    // compared on this same scale.
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - progress->started).count()));
    if (headers_received) {
      // The first call after the headers starts the limit, and later data does not extend it:
      // headers seen at 5,000 ms allow the answer until 125,000 ms.
      if (!*head_at) *head_at = now;
      if (saturating_minus(now, **head_at) > 1'000 * kUploadAnswerLimit.count()) return "upload response timed out";
      return std::nullopt;
    }
    if (!progress->body_done.load()) {
      // Counts from the last file read: one at 10,000 ms is still accepted at 70,000 ms and
      // reported as stalled after that.
      if (saturating_minus(now, progress->last_read_ms.load()) > 1'000 * kUploadStallLimit.count()) {
        return "upload stalled";
      }
    } else if (saturating_minus(now, progress->body_done_ms.load()) > 1'000 * kUploadAnswerLimit.count()) {
      return "upload response timed out";
    }
    return std::nullopt;
  };
}

// The recording the service answers with, which must be the one the upload recovers.
live::RealtimeResult<UploadedMeeting> uploaded_meeting(const std::expected<net::Response, net::MultipartError>& sent,
                                                 const store::RealtimeRecording& link) {
  if (!sent) {
    switch (sent.error().kind) {
      case net::MultipartError::Kind::watch:
        log()->warn("[upload] {}", sent.error().message);
        return std::unexpected(plain(sent.error().message));
      case net::MultipartError::Kind::body:
        return std::unexpected(plain("failed to read response body: " + sent.error().message));
      case net::MultipartError::Kind::send:
        return std::unexpected(plain("upload request failed: " + sent.error().message));
    }
  }
  // Redirects count as failures too. Here alone the status is kept, which lets the caller tell a
  // 403 or 404 from other errors.
  if (sent->status < 200 || sent->status > 299) {
    return std::unexpected(live::RealtimeApiError{
        fmt::format("upload failed ({}): {}", net::status_line(sent->status), sent->body),
        static_cast<std::uint16_t>(sent->status)});
  }
  auto answer = upload_response_from_json_text(sent->body);
  if (!answer) return std::unexpected(plain(fmt::format("unexpected response shape: {} (body: {})", answer.error(), sent->body)));
  if (answer->error) return std::unexpected(plain("backend returned error: " + *answer->error));
  if (!answer->meeting) return std::unexpected(plain("response missing meeting: " + sent->body));
  // Accepting another id would let the local recording be marked uploaded against a meeting that
  // is not its own.
  if (answer->meeting->id != link.meeting_id) return std::unexpected(plain("recovery returned a different recording"));
  return *answer->meeting;
}

}  // namespace

std::string upload_file_name(const std::filesystem::path& path) {
  auto name = path.filename().string();
  // The name is empty for a path that ends in a slash.
  if (name.empty() || !strict_json::is_valid_utf8(name)) return "recording.wav";
  return name;
}

live::RealtimeResult<UploadedMeeting> post_recording_file(const store::RealtimeRecording& link,
                                                    const std::filesystem::path& audio, const api::ApiClient& api,
                                                    Clock& clock) {
  auto progress = std::make_shared<UploadProgress>(clock.now());
  auto body = UploadBodyStream::open(audio, progress, clock);
  if (!body) return std::unexpected(plain("failed to open WAV: " + body.error()));
  // Both the declared length and the point where body_reader looks for the end of the stream.
  const auto size = body->size();

  // The connection's current address takes precedence over the client's own base_url.
  const std::string base = api.connection ? api.connection->get_api_base_url() : api.base_url;
  UploadParams params;
  params.realtime = link;
  auto url = upload_request_url(params, base);
  if (!url) return std::unexpected(plain(url.error()));
  log()->info("[upload] POST recording ({} bytes, recovery=true)", size);

  net::MultipartRequest request{
      .url = *url,
      .headers = {{"Authorization", "Bearer " + api::select_token_for_recording_owner(api)},
                  {"Version", api.api_version},
                  {"X-Client-Type", "desktop"}},
      .file = {.field = "file",
               .file_name = upload_file_name(audio),
               .content_type = "audio/wav",
               .size = size,
               .read = body_reader(*body, size)},
      .connect_timeout = std::chrono::seconds(15),
      .ca_file = api.http.options().ca_file,
      .watch = upload_watch(clock, progress)};
  // The call blocks until the transfer is over, which keeps the local stream alive for the reader
  // that refers to it.
  return uploaded_meeting(net::post_multipart_file(request), link);
}

}  // namespace fenlo::meeting::upload
