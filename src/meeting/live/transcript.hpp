// The committed transcript of a live recording: each committed piece placed on the recording's
// time line, cut into sentence segments with the speaker of the live speaker separation, kept in
// the live transcript the pages show and sent to the service's realtime session with retries;
// and the small task that pushes the live text to the pages twice a second.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "meeting/live/audio_batches.hpp"
#include "meeting/live/realtime_client.hpp"
#include "meeting/live/session.hpp"
#include "meeting/live/realtime_records.hpp"
#include "stt/codec.hpp"
#include "stt/live_transcript.hpp"

namespace fenlo::meeting::live {

inline constexpr std::string_view kTranscriptStateEvent = "meeting-transcript-state";
inline constexpr int kTranscriptSendAttempts = 4;
inline constexpr std::string_view kDefaultTranscriptLanguage = "sv";

// {text, start, end, speaker}, absent keys left out.
nlohmann::ordered_json to_json(const stt::TranscriptSegment& segment);
nlohmann::ordered_json transcript_state_payload(std::string_view session_id, const std::string& committed,
                                                const std::string& partial,
                                                const std::vector<stt::TranscriptSegment>& segments);

// Places `committed` on the recording's time line (its own times plus `offset` when they are
// usable, else the arrival clock), keeps its non-blank segments in the live transcript and
// starts the task that sends every segment to the service.
void apply_committed_transcript(const LiveFeedContext& ctx, const std::shared_ptr<LiveSession>& live,
                                stt::ScribeCommitted committed, double offset);

// One POST of a segment: the error texts name what failed; `ignored: true` is a failure.
RealtimeResult<void> post_transcript_segment(const api::ApiClient& api, std::string_view realtime_session_id,
                                             const RealtimeSegment& segment);

// Sends the records one after another, 4 attempts each (pauses 0.5, 1 and 2 s); blocks. A record
// given up marks the recording for full re-transcription. Gives back the in-flight count and
// raises `transcripts_settled` at the end.
void send_transcript_segment(const LiveFeedContext& ctx, LiveSession& live, std::vector<RealtimeSegment> records);

void emit_meeting_transcript_state(const LiveFeedContext& ctx, std::string_view session_id,
                                   const std::string& committed, const std::string& partial);

// Every 500 ms until `stop` is set: emits the live text when it changed since the last event.
boost::asio::awaitable<void> run_transcript_state_emitter(LiveFeedContext ctx, std::string session_id,
                                                          std::shared_ptr<std::atomic<bool>> stop);

}  // namespace fenlo::meeting::live
