// What the interface and the stopped event read of the recording that runs now: the session's
// own fields, the live session's ids and the folder the user picked for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/desktop.hpp"
#include "meeting/live/session.hpp"
#include "meeting/session.hpp"
#include "meeting/store/storage.hpp"

namespace fenlo::meeting::recording {

struct CurrentMeetingSession {
  std::string session_id;
  std::optional<std::string> platform;
  std::optional<std::string> title;
  std::int64_t started_at_ms = 0;
  std::string notes;
  std::optional<store::FolderSelection> folder;
  std::optional<std::string> meeting_url;
  std::optional<std::string> calendar_invite_id;
  std::optional<std::string> meeting_id;
  std::optional<std::string> notebook_id;
};
// Keys in this order; the last four in the camelCase the interface reads.
desktop::json to_json(const CurrentMeetingSession& session);

// Milliseconds since the epoch, truncated; 0 before the epoch.
std::int64_t epoch_milliseconds(Clock::WallTime at);

// Nothing unless a session is recording. The live slot is read whichever recording it holds; an
// unreadable folder.json is logged and read as no folder.
std::optional<CurrentMeetingSession> get_current_meeting_session(const RecordingSessionSlot& slot,
                                                                 const live::LiveSessionSlot& live_sessions,
                                                                 store::RecordingStore& store);

}  // namespace fenlo::meeting::recording
