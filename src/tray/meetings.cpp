/*
 * Turns calendar meetings from JSON into records, keeps the next one and today's list, and words
 * their times for the tray. Input passes through the strict reader into TodayMeetingInput, and
 * TrayMeetings stores it under two separate mutexes that are never held together. A recording in
 * progress that has a calendar end takes precedence over the stored next meeting. The text
 * functions are given the current time in milliseconds since the epoch, so one build can word
 * everything for the same instant.
 */
#include "tray/meetings.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "meeting/session.hpp"
#include "settings/settings.hpp"
#include "text/white_space.hpp"
#include "tray/strings.hpp"

namespace fenlo::tray {
namespace {

namespace sj = strict_json;
using I64 = std::numeric_limits<std::int64_t>;

constexpr std::string_view kRecordName = "struct TodayMeetingInput";
// The order is a contract: read_field switches on these positions, the array form of a meeting
// follows them, and the first three are the required ones.
constexpr std::string_view kFields[] = {"id", "title", "startMs", "endMs", "platform"};
constexpr std::int64_t kMinuteMs = 60'000;
// 59 minutes. One millisecond more rounds up to 60 minutes, which must already read as one hour.
constexpr std::int64_t kLastMinutesOnlyMs = 3'540'000;
constexpr std::int64_t kStartsNowWindowMs = 60'000;
// With whole milliseconds, anything below this means the start is at least a full minute past.
constexpr std::int64_t kStartedLongAgoMs = -59'999;
constexpr std::size_t kTooltipTitleLength = 8;

// Times come from outside (the web interface); arithmetic on them must not overflow.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? I64::max() : I64::min();
  return out;
}
// Overflow in a - b goes upwards only when b is negative, so the sign test is the reverse of the
// one in saturating_add.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? I64::max() : I64::min();
  return out;
}

sj::Read<void> read_field(TodayMeetingInput& out, std::size_t field, const sj::Value& v) {
  switch (field) {
    case 0: {
      auto s = sj::read_string(v);
      if (!s) return std::unexpected(s.error());
      out.id = std::move(*s);
      return {};
    }
    case 1: {
      auto s = sj::read_string(v);
      if (!s) return std::unexpected(s.error());
      out.title = std::move(*s);
      return {};
    }
    case 2: {
      auto n = sj::read_i64(v);
      if (!n) return std::unexpected(n.error());
      out.start_ms = *n;
      return {};
    }
    case 3: {
      auto n = sj::read_optional<std::int64_t>(v, sj::read_i64);
      if (!n) return std::unexpected(n.error());
      out.end_ms = *n;
      return {};
    }
    default: {
      auto s = sj::read_optional<std::string>(v, sj::read_string);
      if (!s) return std::unexpected(s.error());
      out.platform = std::move(*s);
      return {};
    }
  }
}

// Local wall-clock time as hours and minutes. An empty result means the instant cannot be
// expressed, either because time_t cannot hold it or because localtime_r rejects its year, and
// today_meeting_time_range relies on that.
std::string clock_text(std::int64_t ms) {
  // Floor division, so instants before the epoch land in the right minute.
  std::int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  if (seconds < std::numeric_limits<std::time_t>::min() || seconds > std::numeric_limits<std::time_t>::max()) return {};
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return {};
  char text[16];
  if (std::strftime(text, sizeof text, "%H:%M", &local) == 0) return {};
  return text;
}

}  // namespace

// Accepts a meeting as an object or as a plain array of the field values in kFields order. The
// array must hold exactly five elements, so the optional end and platform need a place there too,
// whereas an object may leave those two out.
sj::Read<TodayMeetingInput> read_today_meeting(const sj::Value& value) {
  TodayMeetingInput out;
  if (value.is_array()) {
    if (value.items.size() != std::size(kFields)) {
      return std::unexpected(sj::invalid_length(value.items.size(),
                                                fmt::format("{} with {} elements", kRecordName, std::size(kFields)),
                                                value.end));
    }
    for (std::size_t i = 0; i < value.items.size(); ++i) {
      if (auto r = read_field(out, i, value.items[i]); !r) return std::unexpected(r.error());
    }
    return out;
  }
  if (!value.is_object()) return std::unexpected(sj::invalid_type(value, kRecordName));
  auto seen = sj::read_fields(value, kFields,
                              [&out](std::size_t field, const sj::Value& v) { return read_field(out, field, v); });
  if (!seen) return std::unexpected(seen.error());
  // Indices 0 to 2 are id, title and startMs. Without this check an absent startMs would pass
  // unnoticed with whatever value the record starts with.
  for (std::size_t required = 0; required < 3; ++required) {
    if (!(*seen)[required]) return std::unexpected(sj::missing_field(value, kFields[required]));
  }
  return out;
}

Result<TodayMeetingInput> today_meeting_from_json(const nlohmann::ordered_json& value) {
  auto tree = sj::from_json(value);
  if (!tree) return fail(tree.error().text());
  auto read = read_today_meeting(*tree);
  if (!read) return fail(read.error().text());
  return std::move(*read);
}

// All or nothing: the first element that does not read fails the whole list, so a caller never
// gets a partial day.
Result<std::vector<TodayMeetingInput>> today_meetings_from_json(const nlohmann::ordered_json& value) {
  auto tree = sj::from_json(value);
  if (!tree) return fail(tree.error().text());
  if (!tree->is_array()) return fail(sj::invalid_type(*tree, "a sequence").text());
  std::vector<TodayMeetingInput> out;
  out.reserve(tree->items.size());
  for (const auto& item : tree->items) {
    auto read = read_today_meeting(item);
    if (!read) return fail(read.error().text());
    out.push_back(std::move(*read));
  }
  return out;
}

// Uses the same keys as kFields. An absent end or platform is written as an explicit null, so all
// five keys are present.
nlohmann::ordered_json invite_json(const TodayMeetingInput& meeting) {
  nlohmann::ordered_json invite;
  invite["id"] = meeting.id;
  invite["title"] = meeting.title;
  invite["startMs"] = meeting.start_ms;
  invite["endMs"] = meeting.end_ms ? nlohmann::ordered_json(*meeting.end_ms) : nlohmann::ordered_json(nullptr);
  invite["platform"] = meeting.platform ? nlohmann::ordered_json(*meeting.platform) : nlohmann::ordered_json(nullptr);
  return invite;
}

// The instant from which a meeting counts as over. One without an end gets the default length, and
// the sum saturates, so a huge start time cannot wrap round into the past.
std::int64_t meeting_deadline(const TodayMeetingInput& meeting) {
  return meeting.end_ms ? *meeting.end_ms : saturating_add(meeting.start_ms, kDefaultMeetingLengthMs);
}

// Rounds up to whole minutes, so 61,000 ms reads as 2 minutes; zero and negative values read as 0.
// Above 59 minutes it splits off hours and drops a zero remainder: 3,540,001 ms becomes 60 minutes
// and shows as 1 hour alone, 5,400,000 ms as 1 hour 30 minutes.
std::string format_meeting_duration(std::size_t language, std::int64_t ms) {
  // ceil(ms / 60,000) without the overflow of (ms + 59,999) near the 64-bit limit.
  std::int64_t minutes = ms <= 0 ? 0 : ms / kMinuteMs + (ms % kMinuteMs != 0 ? 1 : 0);
  auto minutes_unit = tray_text(language, TrayText::MinutesUnit);
  if (ms > kLastMinutesOnlyMs) {
    auto hours_unit = tray_text(language, TrayText::HoursUnit);
    std::int64_t h = minutes / 60;
    std::int64_t m = minutes % 60;
    if (m == 0) return fmt::format("{} {}", h, hours_unit);
    return fmt::format("{} {} {} {}", h, hours_unit, m, minutes_unit);
  }
  return fmt::format("{} {}", minutes, minutes_unit);
}

// Replaces each occurrence, and returns a label without one unchanged. The search runs over the
// label only, so inserted text is never scanned again.
std::string fill_duration_placeholder(std::string_view label, std::string_view duration) {
  constexpr std::string_view kPlaceholder = "{duration}";
  std::string out;
  std::size_t from = 0;
  for (auto at = label.find(kPlaceholder); at != std::string_view::npos; at = label.find(kPlaceholder, from)) {
    out.append(label.substr(from, at - from)).append(duration);
    from = at + kPlaceholder.size();
  }
  out.append(label.substr(from));
  return out;
}

std::string duration_until_text(std::size_t language, std::int64_t end_ms, std::int64_t now_ms) {
  std::int64_t past = std::max<std::int64_t>(saturating_sub(now_ms, end_ms), 0);
  // The formatter rounds up, so the remainder has to go first: 90 s past the end becomes 60,000 ms
  // and reads as 1 minute, not 2.
  past -= past % kMinuteMs;  // whole minutes only: 30 s after the end reads "0 min over"
  return fill_duration_placeholder(tray_text(language, TrayText::DurationOverShort),
                                   format_meeting_duration(language, past));
}

std::string tray_next_label_text(std::size_t language, std::int64_t start_ms, std::int64_t deadline_ms,
                                 std::int64_t now_ms) {
  // The deadline is tested before the start, so a meeting whose end precedes its start reads as
  // over, even while that start is still ahead.
  if (now_ms >= deadline_ms) return duration_until_text(language, deadline_ms, now_ms);
  std::int64_t until_start = saturating_sub(start_ms, now_ms);
  if (until_start < kStartedLongAgoMs) {
    return fill_duration_placeholder(tray_text(language, TrayText::EndsInLabel),
                                     format_meeting_duration(language, saturating_sub(deadline_ms, now_ms)));
  }
  // Covers starts from 59,999 ms ago to 60,000 ms ahead. A start 61 s ahead falls through to the
  // next line and reads as 2 minutes.
  if (until_start <= kStartsNowWindowMs) return std::string(tray_text(language, TrayText::StartsNowLabel));
  return fill_duration_placeholder(tray_text(language, TrayText::StartsInLabel),
                                   format_meeting_duration(language, until_start));
}

// Follows the same time bands as tray_next_label_text with shorter wording, and the two must
// change together or the tooltip and the menu will disagree. Once the meeting is over there is no
// line, unless always_shown asks for the overrun.
std::optional<std::string> tray_next_meeting_line(std::size_t language, const TodayMeetingInput& meeting,
                                                  std::int64_t now_ms, bool always_shown) {
  std::int64_t deadline = meeting_deadline(meeting);
  if (!always_shown && now_ms >= deadline) return std::nullopt;
  std::string relative;
  std::int64_t until_start = saturating_sub(meeting.start_ms, now_ms);
  if (now_ms >= deadline) {
    relative = duration_until_text(language, deadline, now_ms);
  } else if (until_start < kStartedLongAgoMs) {
    relative = fill_duration_placeholder(tray_text(language, TrayText::DurationLeftShort),
                                         format_meeting_duration(language, saturating_sub(deadline, now_ms)));
  } else if (until_start <= kStartsNowWindowMs) {
    relative = tray_text(language, TrayText::StartingNowShort);
  } else {
    relative = fill_duration_placeholder(tray_text(language, TrayText::InDurationShort),
                                         format_meeting_duration(language, until_start));
  }
  return fmt::format("  {} \u00b7 {}", truncate_label(meeting.title, kTooltipTitleLength), relative);
}

// Keeps text of up to max scalar values whole. Longer text is cut to max - 1 values plus an
// ellipsis: with max 8, "Weekly planning" keeps "Weekly ", loses the trailing space and becomes
// "Weekly…".
std::string truncate_label(std::string_view text, std::size_t max) {
  // Byte offsets of the first `max` scalar values; ill-formed bytes count one each.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  std::size_t count = 0;
  std::int32_t keep_end = 0;  // end of the first max - 1 values
  while (at < length) {
    if (count + 1 == max) keep_end = at;
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    (void)c;
    ++count;
  }
  if (count <= max) return std::string(text);
  if (max <= 1) keep_end = 0;
  // Strip trailing White_Space from the kept part.
  std::int32_t end = keep_end;
  while (end > 0) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(bytes, 0, prev, c);
    // An ill-formed byte decodes to a negative value and ends the stripping, so it must be tested
    // before the cast to char32_t.
    if (c < 0 || !text::is_white_space(static_cast<char32_t>(c))) break;
    end = prev;
  }
  return std::string(text.substr(0, static_cast<std::size_t>(end))) + "\u2026";
}

std::string today_meeting_time_range(std::int64_t start_ms, std::optional<std::int64_t> end_ms) {
  std::string start = clock_text(start_ms);
  if (start.empty()) return {};
  if (!end_ms) return start;
  std::string end = clock_text(*end_ms);
  if (end.empty()) return start;
  return fmt::format("{} \u2013 {}", start, end);
}

std::int64_t now_ms(Clock& clock) {
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  // A system clock set before the epoch reads as 0.
  return since < 0 ? 0 : static_cast<std::int64_t>(since);
}

// ---- TrayMeetings -----------------------------------------------------------------------------

TrayMeetings::TrayMeetings(settings::SettingsStore& settings, meeting::RecordingSessionSlot* recordings, Clock& clock)
    : settings_(settings), recordings_(recordings), clock_(clock) {}

// Returns whether the stored value changed, so a repeated identical meeting can be told from a new
// one. Passing none clears the slot.
bool TrayMeetings::store_next_meeting(std::optional<TodayMeetingInput> meeting) {
  std::lock_guard lock(next_mutex_);
  if (next_ == meeting) return false;
  next_ = std::move(meeting);
  return true;
}

bool TrayMeetings::store_today_meetings(std::vector<TodayMeetingInput> meetings) {
  std::lock_guard lock(today_mutex_);
  if (today_ == meetings) return false;
  today_ = std::move(meetings);
  return true;
}

std::optional<TodayMeetingInput> TrayMeetings::next_meeting() const {
  std::lock_guard lock(next_mutex_);
  return next_;
}

std::vector<TodayMeetingInput> TrayMeetings::today_meetings() const {
  std::lock_guard lock(today_mutex_);
  return today_;
}

std::optional<TodayMeetingInput> TrayMeetings::find_today_meeting(std::string_view id) const {
  std::lock_guard lock(today_mutex_);
  for (const auto& m : today_) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

std::optional<std::string> TrayMeetings::stored_meeting_line(std::size_t language, std::int64_t now) {
  std::lock_guard lock(next_mutex_);
  if (!next_) return std::nullopt;
  auto line = tray_next_meeting_line(language, *next_, now, false);
  // Reading also forgets: with always_shown false, no line means the meeting is over. The lock is
  // held from the test to the reset, so a newer meeting stored by another thread cannot be wiped
  // by mistake.
  if (!line) next_.reset();
  return line;
}

std::optional<TrayMeetings::Slot> TrayMeetings::find_tray_meeting(std::string_view id) const {
  // Today's list wins when both hold the id. The lookup returns a copy and has released its mutex
  // before the next one is taken; keep it so, since nesting the two would introduce a lock order.
  if (auto today = find_today_meeting(id)) return Slot{today->start_ms, today->end_ms};
  std::lock_guard lock(next_mutex_);
  if (next_ && next_->id == id) return Slot{next_->start_ms, next_->end_ms};
  return std::nullopt;
}

// True from window before the start until the deadline, so a meeting already running counts as
// well. With a window of 5 minutes, a 10:00 meeting matches from 9:55. Windows are cut to whole
// milliseconds.
bool TrayMeetings::meeting_starts_within(std::chrono::nanoseconds window) const {
  auto window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
  std::int64_t now = now_ms(clock_);
  std::lock_guard lock(today_mutex_);
  for (const auto& m : today_) {
    if (saturating_sub(m.start_ms, window_ms) <= now && now < meeting_deadline(m)) return true;
  }
  return false;
}

std::optional<TodayMeetingInput> TrayMeetings::tray_meeting_from_recording(std::size_t language) const {
  bool show;
  {
    // The settings lock covers only this copy and is released before the recording slot is asked.
    auto locked = settings_.lock();
    show = locked->show_meetings_in_tray;
  }
  if (!show || !recordings_) return std::nullopt;
  auto session = recordings_->read_recording_session();
  // A session without a calendar end is not presented, because there would be no deadline to count
  // towards.
  if (!session || session->status != meeting::RecordingStatus::Recording || !session->calendar_end_ms) {
    return std::nullopt;
  }
  TodayMeetingInput out;
  out.end_ms = session->calendar_end_ms;
  // Without a calendar start the current time stands in afresh on every call, so the meeting keeps
  // reading as starting now until its end is reached.
  out.start_ms = session->calendar_start_ms ? *session->calendar_start_ms : now_ms(clock_);
  out.id = session->calendar_invite_id ? *session->calendar_invite_id : session->session_id;
  out.title = session->title ? *session->title : std::string(tray_text(language, TrayText::RecordLabel));
  out.platform = session->platform;
  return out;
}

// The flag is true for a meeting taken from the recording and false for the stored one. The stored
// meeting is returned as it is, even if over; stored_meeting_line is what drops it.
std::optional<PresentedMeeting> TrayMeetings::next_meeting_for_tray(std::size_t language) const {
  if (auto recording = tray_meeting_from_recording(language)) return PresentedMeeting{std::move(*recording), true};
  if (auto stored = next_meeting()) return PresentedMeeting{std::move(*stored), false};
  return std::nullopt;
}

// Does not depend on the show-in-tray setting or on calendar times, so it can be true while
// tray_meeting_from_recording returns none.
bool TrayMeetings::is_meeting_recording_active() const {
  return recordings_ != nullptr && recordings_->is_meeting_recording_active();
}

}  // namespace fenlo::tray
