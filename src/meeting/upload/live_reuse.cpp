/*
 * Turns an interrupted live recording into a finished one by resending the stored gaps in order
 * and then stopping the session. An error worth retrying is returned at once and leaves the
 * remaining gaps stored. Any other refused batch, or audio that cannot be read back, leads to the
 * whole-file upload. When the stop itself is refused for good, the meeting's status on the service
 * decides whether the audio counts as complete.
 */
#include "meeting/upload/live_reuse.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "meeting/upload/recovery_upload.hpp"
#include "net/web_url.hpp"

namespace fenlo::meeting::upload {
namespace {

constexpr std::uint64_t kBatchUnitSamples = 16'384;

auto log() { return logger(kUploadTarget); }

std::string status_text(const live::RealtimeApiError& error) {
  return error.status ? std::to_string(*error.status) : std::string("no status");
}

// Whether the service holds the recording, by its status check; an error to return, or none
// for "upload the whole file".
std::variant<bool, live::RealtimeApiError> service_holds_recording(const store::RealtimeRecording& link,
                                                             const api::ApiClient& api) {
  net::Request request{.method = "GET", .url = live::realtime_url(api, "/meeting/" + net::percent_encode(link.meeting_id))};
  api::apply_api_headers(request, api);
  auto body = live::read_api_response("read recording status", api.http.send(request), "read recording status");
  if (!body) {
    // A lasting refusal such as 404 counts as not held, so the caller goes on to the whole-file
    // upload.
    if (is_retryable_upload_error(body.error())) return body.error();
    return false;
  }
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(*body);
  } catch (const nlohmann::json::exception& e) {  // a syntax error, or a number beyond double (out_of_range)
    return live::RealtimeApiError{fmt::format("read recording status: {}", e.what()), std::nullopt};
  }
  const auto id = nlohmann::json::json_pointer("/meeting/id");
  const auto status = nlohmann::json::json_pointer("/meeting/status");
  // The path is tested before it is read, because operator[] on a non-const json would create a
  // missing one.
  if (!answer.contains(id) || !answer[id].is_string() || answer[id].get<std::string>() != link.meeting_id) {
    return false;
  }
  if (!answer.contains(status) || !answer[status].is_string()) return false;
  const auto word = answer[status].get<std::string>();
  // "failed" is a failure beside the three the service documents for a live check: a recording
  // marked uploaded on it would be deleted locally while the service has nothing usable.
  return word != "live" && word != "error" && word != "terminated" && word != "failed";
}

}  // namespace

bool is_retryable_upload_error(const live::RealtimeApiError& error) {
  // No status means no HTTP verdict on the recording, so it is retried like a 503, while a 404 is
  // final.
  if (!error.status) return true;
  auto s = *error.status;
  return s == 401 || s == 408 || s == 409 || s == 429 || s >= 500;
}

LiveReuseOutcome reuse_live_recording(store::RecordingStore& store, std::string_view session_id,
                                      store::RealtimeRecording& link, const api::ApiClient& api) {
  // An unfinished stream without listed gaps gives no hint of what is missing, so there is nothing
  // to resend.
  if (!link.stream_complete && link.missing_chunks.empty()) return UploadWholeFile{};

  // Iterates over a copy, since each accepted batch is erased from the link's own list inside the
  // loop.
  const auto missing = link.missing_chunks;
  for (const auto& [first, count] : missing) {
    // True for the batch that reaches the end: first 40 with count 8 of 48 chunks gives 48 == 48.
    const bool last = static_cast<std::uint32_t>(first + count) == link.chunk_total;
    auto pcm = store.read_recording_checkpoint(session_id, first, count, kBatchUnitSamples, last);
    if (!pcm) {
      log()->warn("[upload] missing live audio cannot be resent: {}", pcm.error());
      return UploadWholeFile{};
    }
    auto sent = live::send_audio(api, link.session_id, encode_base64(*pcm), first, count);
    if (!sent) {
      if (is_retryable_upload_error(sent.error())) return sent.error();
      log()->warn("[upload] live recording no longer accepts audio ({})", status_text(sent.error()));
      return UploadWholeFile{};
    }
    if (*sent) return UploadWholeFile{};  // the service dropped the batch
    // Cleared in the store before the next batch goes out, so an error further on does not cause
    // this one to be sent again.
    if (auto cleared = store.clear_missing_audio_batch(session_id, first); !cleared) {
      return live::RealtimeApiError{cleared.error(), std::nullopt};
    }
    std::erase_if(link.missing_chunks, [first = first](const auto& pair) { return pair.first == first; });
  }

  auto stopped = live::stop_realtime_session(api, link.session_id, link.fallback_mode, false, true);
  bool complete = false;
  if (stopped) {
    log()->info("[upload] live recording finalized without re-upload: audio_complete={}", *stopped);
    if (!*stopped) return UploadWholeFile{};
    complete = true;
  } else {
    if (is_retryable_upload_error(stopped.error())) return stopped.error();
    log()->warn("[upload] live session unavailable ({})", status_text(stopped.error()));
    // A refused stop does not tell whether the audio arrived, so the meeting itself is asked.
    auto held = service_holds_recording(link, api);
    if (auto* error = std::get_if<live::RealtimeApiError>(&held)) return *error;
    complete = std::get<bool>(held);
    if (!complete) return UploadWholeFile{};
  }
  // Stored before the working copy is changed, so audio_complete is not set on the link when the
  // checkpoint could not be saved.
  if (auto saved = store.save_audio_upload_checkpoint(session_id, link.notebook_id); !saved) {
    return live::RealtimeApiError{saved.error(), std::nullopt};
  }
  link.audio_complete = true;
  return LiveRecordingComplete{};
}

}  // namespace fenlo::meeting::upload
