// Sends a recording's WAV file, whole and streamed from disk, into an existing server recording
// through the service's recovery endpoint. No overall time limit: a watch fails the transfer when
// no file data was read for a minute, or when the service stays silent two minutes after the
// body or while its answer arrives.
#pragma once

#include <chrono>
#include <filesystem>

#include "api/connection.hpp"
#include "base/clock.hpp"
#include "meeting/live/realtime_client.hpp"
#include "meeting/store/recording_meta.hpp"
#include "meeting/upload/upload_records.hpp"

namespace fenlo::meeting::upload {

inline constexpr std::string_view kUploadTarget = "fenlo_lib::meeting::upload";
inline constexpr std::chrono::seconds kUploadStallLimit{60};
inline constexpr std::chrono::seconds kUploadAnswerLimit{120};

// The part's file name: the path's last component when it is UTF-8, else "recording.wav".
std::string upload_file_name(const std::filesystem::path& path);

// Blocks for the whole transfer: run it on the blocking pool. The limits are read on `clock`.
// Only an answer outside 2xx carries its status.
live::RealtimeResult<UploadedMeeting> post_recording_file(const store::RealtimeRecording& link,
                                                    const std::filesystem::path& audio, const api::ApiClient& api,
                                                    Clock& clock);

}  // namespace fenlo::meeting::upload
