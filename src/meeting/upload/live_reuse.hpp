// Finishing a recording's live server recording instead of uploading the whole file: the batches
// the service never confirmed are sent again from mixed.wav, one at a time, and the live session
// is stopped. Each accepted batch leaves the stored list at once, so a later attempt sends only
// what is still missing.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "api/connection.hpp"
#include "meeting/live/realtime_client.hpp"
#include "meeting/store/recording_meta.hpp"
#include "meeting/store/storage.hpp"

namespace fenlo::meeting::upload {

struct LiveRecordingComplete {};
struct UploadWholeFile {};
// Complete, upload the whole file after all, or an error to retry later.
using LiveReuseOutcome = std::variant<LiveRecordingComplete, UploadWholeFile, live::RealtimeApiError>;

// Whether an error of a service call ends the upload for now (no status, 401, 408, 409, 429, 5xx)
// rather than ruling the live server recording out.
bool is_retryable_upload_error(const live::RealtimeApiError& error);

// Blocks (libcurl): run it on the blocking pool. `link` is the upload's working copy: resent
// batches leave its list and completion sets its audio_complete.
LiveReuseOutcome reuse_live_recording(store::RecordingStore& store, std::string_view session_id,
                                      store::RealtimeRecording& link, const api::ApiClient& api);

}  // namespace fenlo::meeting::upload
