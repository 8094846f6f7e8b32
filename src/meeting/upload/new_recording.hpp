// A server recording for an upload that has no recovery link: created with the realtime-session
// call, marked not live, in the folder the user picked (else the upload's default folder), and
// stored as the recording's new recovery link.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "api/connection.hpp"
#include "meeting/live/realtime_client.hpp"
#include "meeting/store/recording_meta.hpp"
#include "meeting/store/storage.hpp"

namespace fenlo::meeting::upload {

// The service refused to change the server recording of this client recording id: give the
// recording a fresh id and come back once.
struct FreshClientIdNeeded {};
using NewRecordingOutcome = std::variant<store::RealtimeRecording, FreshClientIdNeeded, live::RealtimeApiError>;

live::RealtimeSessionRequest build_session_request(const store::RecordingMeta& meta, std::string_view session_id,
                                             std::string_view title, std::string_view language,
                                             std::string_view folder);

// Blocks (libcurl): run it on the blocking pool.
NewRecordingOutcome create_upload_recording(store::RecordingStore& store, std::string_view session_id,
                                            const store::RecordingMeta& meta, std::string_view title,
                                            std::string_view language, std::string_view folder_prefix,
                                            const api::ApiClient& api, bool recreated);

}  // namespace fenlo::meeting::upload
