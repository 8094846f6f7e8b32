// JSON records exchanged with the service's realtime-session API.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace fenlo::meeting::live {

// Body of POST /realtime/sessions.
struct RealtimeSessionRequest {
  std::string client_recording_id;
  bool live = false;
  std::optional<std::string> language;
  std::optional<std::string> title;
  std::string folder_id;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> notebook_id;
  std::optional<std::string> meeting_url;
  std::optional<std::string> calendar_invite_id;
};
// Compact; labels, notebookId, meetingUrl and calendarInviteId only when present.
std::string to_json_text(const RealtimeSessionRequest& request);

// Answer of the session creation.
struct RealtimeSession {
  std::string session_id;
  std::string meeting_id;
  std::string notebook_id;
  bool operator==(const RealtimeSession&) const = default;
};
Result<RealtimeSession> realtime_session_from_json_text(std::string_view text);

struct RealtimeWord {
  std::string text;
  double start = 0;
  double end = 0;
};

// Body of POST /realtime/sessions/{id}/transcript: one committed segment.
struct RealtimeSegment {
  std::string client_segment_id;
  std::string text;
  std::optional<double> start_time;
  std::optional<double> end_time;
  std::optional<std::string> speaker;
  std::optional<std::vector<RealtimeWord>> words;
  std::optional<std::string> language_code;
};
// Compact, every key written (absent values as null, non-finite numbers as null).
std::string to_json_text(const RealtimeSegment& segment);

// A committed segment as the live transcript holds it, with its timed words.
struct TimedWord {
  std::string text;
  std::optional<double> start;
  std::optional<double> end;
};
struct CommittedSegment {
  std::string text;
  std::optional<double> start;
  std::optional<double> end;
  std::optional<std::string> speaker;
  std::optional<std::vector<TimedWord>> words;
};
// One record per segment, in order, each with a fresh id from `new_id`; only words with both
// times are kept; the language goes to every record.
std::vector<RealtimeSegment> to_realtime_segments(std::span<const CommittedSegment> segments,
                                                  const std::optional<std::string>& language,
                                                  const std::function<std::string()>& new_id);

// Answer of POST /realtime/sessions/{id}/diarization-session.
struct DiarizationSessionResponse {
  std::optional<std::string> url;
  bool available = false;
  bool operator==(const DiarizationSessionResponse&) const = default;
};
Result<DiarizationSessionResponse> diarization_session_from_json_text(std::string_view text);

}  // namespace fenlo::meeting::live
