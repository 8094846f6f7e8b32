// The live side of a recording that already captures locally: the service's realtime session,
// the recovery link, the shared live-session record, the speaker separation, the first speech-to-
// text connection and the live tasks; and the start-up folder sync it spawns. Its outcome never
// fails the start.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/connection.hpp"
#include "meeting/live/audio_batches.hpp"
#include "meeting/live/diarization_stream.hpp"
#include "meeting/recording/start.hpp"
#include "meeting/upload/folder_sync.hpp"

namespace fenlo::meeting::recording {

struct LiveSetupPeers {
  live::LiveFeedContext ctx;  // runtime, clock, store and live-session slot are required
  const api::ApiConnection& api;
  upload::FolderLock& folder_lock;
  live::DiarizationEnv diarization;
  // Test seams; empty: the real ones.
  std::function<void(const std::shared_ptr<live::DiarizationState>&, live::DiarizationEnv)> start_diarization;
};

boost::asio::awaitable<LiveSetupOutcome> set_up_live_session(LiveSetupPeers& peers, std::string_view session_id,
                                                            const MeetingRecordingStartArgs& args, std::string language,
                                                            std::shared_ptr<capture::CaptureStats> stats);

// Files the new meeting's notebook in the recording's folder (blocks; run on the blocking pool),
// then tells the meeting view to refresh in every case.
void sync_folder_at_recording_start(const LiveSetupPeers& peers, const std::string& session_id,
                                    const std::string& notebook_id, const api::ApiClient& api);

}  // namespace fenlo::meeting::recording
