/*
 * Builds a snapshot of the running recording and turns it into JSON for the interface. The session
 * slot decides whether there is anything to report; the live slot and the stored folder choice
 * then add their fields, and either may be absent without failing the call.
 */
#include "meeting/recording/current_session.hpp"

#include <chrono>

#include "base/log.hpp"

namespace fenlo::meeting::recording {
namespace {

using desktop::json;

// An absent value becomes an explicit null, so its key stays in the object.
json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

std::int64_t epoch_milliseconds(Clock::WallTime at) {
  const auto since = at.time_since_epoch();
  // The sign is tested before the cast, since truncation goes towards zero.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

json to_json(const CurrentMeetingSession& s) {
  json folder = nullptr;
  // The encoded choice is text; parsing it nests it as a JSON value instead of a quoted string.
  // Parsing throws if the encoder's text is not valid JSON.
  if (s.folder) folder = json::parse(store::encode_folder_selection(*s.folder));
  return json{{"session_id", s.session_id},
              {"platform", optional_text(s.platform)},
              {"title", optional_text(s.title)},
              {"started_at_ms", s.started_at_ms},
              {"notes", s.notes},
              {"folder", std::move(folder)},
              {"meetingUrl", optional_text(s.meeting_url)},
              {"calendarInviteId", optional_text(s.calendar_invite_id)},
              {"meetingId", optional_text(s.meeting_id)},
              {"notebookId", optional_text(s.notebook_id)}};
}

std::optional<CurrentMeetingSession> get_current_meeting_session(const RecordingSessionSlot& slot,
                                                                 const live::LiveSessionSlot& live_sessions,
                                                                 store::RecordingStore& store) {
  auto session = slot.read_recording_session();
  // A session in another status is treated like no session at all.
  if (!session || session->status != RecordingStatus::Recording) return std::nullopt;
  CurrentMeetingSession current{.session_id = session->session_id,
                                .platform = session->platform,
                                .title = session->title,
                                .started_at_ms = epoch_milliseconds(session->started_at),
                                .notes = session->notes,
                                .meeting_url = session->meeting_url,
                                .calendar_invite_id = session->calendar_invite_id};
  if (auto live = live_sessions.current()) {
    current.meeting_id = live->meeting_id;
    current.notebook_id = live->notebook_id;
  }
  auto folder = store.load_recording_folder(current.session_id);
  // Two levels: a failed load is logged, while a successful load may still hold no choice, which
  // is copied as empty.
  if (folder) {
    current.folder = *folder;
  } else {
    logger(live::kCommandsTarget)->warn("[meeting] folder checkpoint unavailable: {}", folder.error());
  }
  return current;
}

}  // namespace fenlo::meeting::recording
