// The meetings the tray shows and every time text it draws. The core has no calendar: the web
// interface hands over the next meeting and today's list, and a running meeting recording that
// belongs to a calendar slot is shown in their place. Times are milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/strict_json.hpp"

namespace fenlo::settings {
class SettingsStore;
}
namespace fenlo::meeting {
class RecordingSessionSlot;
}

namespace fenlo::tray {

// One calendar meeting: the stored next meeting, an entry of today's list, or the meeting of a
// running recording.
struct TodayMeetingInput {
  std::string id;
  std::string title;
  std::int64_t start_ms = 0;
  std::optional<std::int64_t> end_ms;
  std::optional<std::string> platform;
  bool operator==(const TodayMeetingInput&) const = default;
};

// The record as the web interface sends it: an object (`id`, `title`, `startMs` required,
// `endMs` and `platform` optional, unknown keys ignored, a key given twice refused) or an array
// of the five values in that order. Errors are the reader's texts ("missing field `id`").
strict_json::Read<TodayMeetingInput> read_today_meeting(const strict_json::Value& value);
Result<TodayMeetingInput> today_meeting_from_json(const nlohmann::ordered_json& value);
Result<std::vector<TodayMeetingInput>> today_meetings_from_json(const nlohmann::ordered_json& value);

// The `invite` object of the navigation to a meeting: all five keys, absent ones as null.
nlohmann::ordered_json invite_json(const TodayMeetingInput& meeting);

inline constexpr std::int64_t kDefaultMeetingLengthMs = 3'600'000;
// The end, else one hour after the start. A meeting is current while now < its deadline.
std::int64_t meeting_deadline(const TodayMeetingInput& meeting);

// ---- Texts (language index of tray/strings.hpp) -----------------------------------------------

// "45 min", "2 h", "1 h 30 min": whole minutes rounded up; nothing below 0.
std::string format_meeting_duration(std::size_t language, std::int64_t ms);
std::string fill_duration_placeholder(std::string_view label, std::string_view duration);
// "{duration} over" with the time since `end_ms`, rounded down to whole minutes.
std::string duration_until_text(std::size_t language, std::int64_t end_ms, std::int64_t now_ms);
// The menu's `next-label` line.
std::string tray_next_label_text(std::size_t language, std::int64_t start_ms, std::int64_t deadline_ms,
                                 std::int64_t now_ms);
// The tooltip's meeting line ("  Weekly… · in 5 min"); none once the meeting is over unless
// `always_shown`.
std::optional<std::string> tray_next_meeting_line(std::size_t language, const TodayMeetingInput& meeting,
                                                  std::int64_t now_ms, bool always_shown);
// At most `max` Unicode scalar values: longer texts keep `max` - 1, lose trailing white space
// and end in "…".
std::string truncate_label(std::string_view text, std::size_t max);
// "09:30 – 10:00" in local time, the start alone without an end, empty when the start cannot be
// shown as a local time (an end that cannot is dropped).
std::string today_meeting_time_range(std::int64_t start_ms, std::optional<std::int64_t> end_ms);

// Milliseconds since the epoch by `clock`'s wall time; 0 when it lies before the epoch.
std::int64_t now_ms(Clock& clock);

// ---- State ------------------------------------------------------------------------------------

struct PresentedMeeting {
  TodayMeetingInput meeting;
  // Set for a running recording's meeting: shown even after its end.
  bool always_shown = false;
};

// The next-meeting slot and today's list, each behind its own mutex and held only to copy,
// compare or replace, plus the questions other parts ask of them.
class TrayMeetings {
 public:
  // `recordings` may be null (a build without meeting recording).
  TrayMeetings(settings::SettingsStore& settings, meeting::RecordingSessionSlot* recordings, Clock& clock);

  // Replace the slot or the list; answer whether the value changed.
  bool store_next_meeting(std::optional<TodayMeetingInput> meeting);
  bool store_today_meetings(std::vector<TodayMeetingInput> meetings);

  std::optional<TodayMeetingInput> next_meeting() const;
  std::vector<TodayMeetingInput> today_meetings() const;
  std::optional<TodayMeetingInput> find_today_meeting(std::string_view id) const;

  // The tooltip line of the stored meeting; a meeting whose deadline has passed leaves the slot
  // and gives no line. The slot stays locked while the line is made, so a meeting stored
  // meanwhile is not the one removed.
  std::optional<std::string> stored_meeting_line(std::size_t language, std::int64_t now_ms);

  // The calendar slot of meeting `id`: today's list first, then the stored next meeting.
  struct Slot {
    std::int64_t start_ms;
    std::optional<std::int64_t> end_ms;
    bool operator==(const Slot&) const = default;
  };
  std::optional<Slot> find_tray_meeting(std::string_view id) const;
  // Whether an entry of today's list starts within `window` or is under way.
  bool meeting_starts_within(std::chrono::nanoseconds window) const;

  // The running recording's calendar meeting (while `show_meetings_in_tray` is on and it has a
  // calendar end); its title falls back to the Record label in `language`.
  std::optional<TodayMeetingInput> tray_meeting_from_recording(std::size_t language) const;
  // That meeting (always shown), else the stored next meeting, else none.
  std::optional<PresentedMeeting> next_meeting_for_tray(std::size_t language) const;

  bool is_meeting_recording_active() const;
  Clock& clock() const { return clock_; }

 private:
  settings::SettingsStore& settings_;
  meeting::RecordingSessionSlot* recordings_;
  Clock& clock_;
  mutable std::mutex next_mutex_;
  std::optional<TodayMeetingInput> next_;
  mutable std::mutex today_mutex_;
  std::vector<TodayMeetingInput> today_;
};

}  // namespace fenlo::tray
