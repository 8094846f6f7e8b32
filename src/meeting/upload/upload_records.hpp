// The pieces of a whole-recording upload: its parameters and request line, the body stream that
// feeds the WAV file to the request while recording progress for the watchdog, and the records
// of the answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "meeting/store/recording_meta.hpp"
#include "base/result.hpp"

namespace fenlo::meeting::upload {

inline constexpr std::string_view kSignInToOriginalServer = "sign in to the original server to recover this recording";

struct UploadParams {
  std::string name;
  std::string language;
  std::string folder_prefix;
  std::string output_format;
  std::optional<store::RealtimeRecording> realtime;
  std::uint32_t num_speakers = 0;
  std::uint32_t transcribe_mode = 0;
};

// The folder prefix loses every trailing "/"; output "transcript"; no recovery link.
UploadParams build_upload_params(std::string name, std::string language, std::string folder_prefix);


// The URL of the upload (or of the recovery of the recording's live session), or
// "sign in to the original server to recover this recording" when the link belongs to another
// service base URL.
Result<std::string> upload_request_url(const UploadParams& params, std::string_view base_url);

// Shared between the body stream (writer) and the upload's watchdog (reader).
struct UploadProgress {
  explicit UploadProgress(Clock::Instant start) : started(start) {}
  Clock::Instant started;
  std::atomic<std::uint64_t> last_read_ms{0};
  std::atomic<std::uint64_t> body_done_ms{0};
  std::atomic<bool> body_done{false};
};

// Reads the recording in pieces of at most 64 KiB, one read per call.
class UploadBodyStream {
 public:
  static constexpr std::size_t kChunkBytes = 65536;
  // Opens `path`; the error is the system's text.
  static Result<UploadBodyStream> open(const std::filesystem::path& path, std::shared_ptr<UploadProgress> progress,
                                       Clock& clock);
  UploadBodyStream(UploadBodyStream&& other) noexcept;
  UploadBodyStream& operator=(UploadBodyStream&&) = delete;
  ~UploadBodyStream();

  // The next piece; an empty vector once the end was reached (body_done is then set); or the
  // read error.
  Result<std::vector<char>> next();
  std::uint64_t size() const { return size_; }

 private:
  UploadBodyStream(int fd, std::uint64_t size, std::shared_ptr<UploadProgress> progress, Clock& clock)
      : fd_(fd), size_(size), progress_(std::move(progress)), clock_(&clock) {}
  std::uint64_t elapsed_ms() const;

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::shared_ptr<UploadProgress> progress_;
  Clock* clock_;
  bool ended_ = false;
};

struct UploadedMeeting {
  std::string id;
  std::optional<std::string> notebook_id;
  std::optional<std::string> status;
  bool operator==(const UploadedMeeting&) const = default;
};
// Compact {"id":..,"notebook_id":..,"status":..}, absent values as null.
std::string to_json_text(const UploadedMeeting& meeting);

struct UploadResponse {
  std::optional<UploadedMeeting> meeting;
  std::optional<std::string> error;
};
Result<UploadResponse> upload_response_from_json_text(std::string_view text);

}  // namespace fenlo::meeting::upload
