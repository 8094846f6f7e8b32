// The meeting record, the presented meeting and the time texts of the tray.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <limits>

#include "meeting/session.hpp"
#include "settings/settings_fakes.hpp"
#include "tray/meetings.hpp"
#include "tray/strings.hpp"

namespace fenlo::tray {
namespace {

// One minute in milliseconds, not a minimum.
constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(TrayTimeTexts, FormatsDurations) {
  struct Case {
    std::int64_t ms;
    std::string_view text;
  };
  // Durations round up to the next started minute, so 60'001 ms gives 2 min, and 3'540'001 ms
  // becomes 60 minutes, written 1 h with the zero minutes left out. Negative values count as zero.
  // kMax rounds up to 153'722'867'280'913 minutes, which is 2'562'047'788'015 h 13 min; adding
  // 59'999 before the division would overflow here.
  constexpr Case kCases[] = {
      {0, "0 min"},         {1, "1 min"},         {60'000, "1 min"},         {60'001, "2 min"},
      {3'540'000, "59 min"}, {3'540'001, "1 h"},   {3'600'000, "1 h"},        {5'400'000, "1 h 30 min"},
      {7'200'001, "2 h 1 min"}, {-1, "0 min"},    {-3'600'000, "0 min"},
      {kMax, "2562047788015 h 13 min"},
  };
  for (const auto& c : kCases) EXPECT_EQ(format_meeting_duration(kEnglish, c.ms), c.text) << c.ms;
  EXPECT_EQ(format_meeting_duration(4, 5'400'000), "1 Std. 30 Min.");
  EXPECT_EQ(format_meeting_duration(12, 120'000), "2 分");
}

TEST(TrayTimeTexts, NextLabelAcrossItsThresholds) {
  const std::int64_t now = 1'000'000'000'000;
  struct Case {
    std::int64_t start_minus_now;
    std::int64_t deadline_minus_now;
    std::string_view text;
  };
  // Up to 60'000 ms ahead the label says now; one millisecond more rounds up to 2 min. It keeps
  // saying now until a full minute after the start, then counts to the deadline: 3'540'000 ms read
  // as 59 min. Reaching the deadline already counts as over, and time past it rounds down, so
  // 30'000 ms late is 0 min over.
  constexpr Case kCases[] = {
      {60'000, 3'660'000, "Starts now"},
      {60'001, 3'660'001, "Starts in 2 min"},
      {0, 3'600'000, "Starts now"},
      {-59'999, 3'540'001, "Starts now"},
      {-60'000, 3'540'000, "Ends in 59 min"},
      {-30 * kMin, 90 * kMin, "Ends in 1 h 30 min"},
      {-65 * kMin, -5 * kMin, "5 min over"},
      {-60 * kMin, -30'000, "0 min over"},
      {-60 * kMin, 0, "0 min over"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(tray_next_label_text(kEnglish, now + c.start_minus_now, now + c.deadline_minus_now, now), c.text)
        << c.start_minus_now;
  }
  EXPECT_EQ(tray_next_label_text(12, now + 10 * kMin, now + 70 * kMin, now), "10 分後に開始");
  EXPECT_EQ(tray_next_label_text(11, now + 10 * kMin, now + 70 * kMin, now), "Alkaa 10 min kuluttua");
  // Times from outside cannot overflow the arithmetic.
  EXPECT_EQ(tray_next_label_text(kEnglish, std::numeric_limits<std::int64_t>::min(), kMax, 0),
            "Ends in 2562047788015 h 13 min");
}

TEST(TrayTimeTexts, TooltipLine) {
  const std::int64_t now = 1'000'000'000'000;
  TodayMeetingInput m{"a", "Weekly planning", now + 5 * kMin, now + 35 * kMin, std::nullopt};
  EXPECT_EQ(tray_next_meeting_line(kEnglish, m, now, false), "  Weekly\u2026 \u00b7 in 5 min");
  m.start_ms = now - 10 * kMin;
  EXPECT_EQ(tray_next_meeting_line(kEnglish, m, now, false), "  Weekly\u2026 \u00b7 35 min left");
  m.start_ms = now + 30'000;
  EXPECT_EQ(tray_next_meeting_line(kEnglish, m, now, false), "  Weekly\u2026 \u00b7 starting now");
  // Without an end it is current until an hour after its start.
  TodayMeetingInput open{"b", "Standup", now - 59 * kMin, std::nullopt, std::nullopt};
  EXPECT_EQ(tray_next_meeting_line(kEnglish, open, now, false), "  Standup \u00b7 1 min left");
  // At exactly 60 minutes the assumed hour is used up: without the last argument set there is no
  // line at all, while with it set the line goes on and counts the 5 minutes past that hour.
  open.start_ms = now - 60 * kMin;
  EXPECT_EQ(tray_next_meeting_line(kEnglish, open, now, false), std::nullopt);
  EXPECT_EQ(tray_next_meeting_line(kEnglish, open, now + 5 * kMin, true), "  Standup \u00b7 5 min over");
}

TEST(TrayTimeTexts, TruncatesByCharacters) {
  std::string sixty(60, 'x');
  sixty[38] = ' ';  // the 39th character: stripped before the ellipsis
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The limit counts characters, not bytes, and includes the ellipsis: at 8, nine characters keep
  // seven, also for the Swedish letters, which take two bytes each in UTF-8. A text of exactly 8
  // stays whole. A limit of 0 still yields the ellipsis for a text that is not empty.
  const Case kCases[] = {
      {"Weekly planning", 8, "Weekly\u2026"},
      {"Eight ch", 8, "Eight ch"},
      {"Nine char", 8, "Nine ch\u2026"},
      {sixty, 40, std::string(38, 'x') + "\u2026"},
      {"åäöåäöåäö", 8, "åäöåäöå\u2026"},
      {"ab\u3000\u3000cdefgh", 4, "ab\u2026"},  // ideographic spaces are white space too
      {"abc", 0, "\u2026"},
      {"", 0, ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(truncate_label(c.text, c.max), c.expected) << c.text;
}

TEST(TrayTimeTexts, ClockRangeInLocalTime) {
  const char* saved = getenv("TZ");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  std::string saved_tz = saved ? saved : "";
  setenv("TZ", "Europe/Stockholm", 1);
  tzset();
  const std::int64_t start = 1'768'471'200'000;  // 2026-01-15 10:00 UTC, 11:00 in Stockholm
  EXPECT_EQ(today_meeting_time_range(start, start + 30 * kMin), "11:00 \u2013 11:30");
  EXPECT_EQ(today_meeting_time_range(start, std::nullopt), "11:00");
  // An unset TZ is put back by unsetting it, since an empty value means something else to the C
  // library. The checks above are EXPECT, so a failure there still reaches this restore.
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(TodayMeetingInput, ReadsObjectsAndArraysStrictly) {
  auto read = [](std::string_view text) -> Result<TodayMeetingInput> {
    auto tree = strict_json::parse(text);
    if (!tree) return fail(tree.error().text());
    auto m = read_today_meeting(*tree);
    if (!m) return fail(m.error().message);
    return *m;
  };
  EXPECT_EQ(read(R"({"id":"a","title":"T","startMs":5,"other":1})"),
            (TodayMeetingInput{"a", "T", 5, std::nullopt, std::nullopt}));
  EXPECT_EQ(read(R"({"id":"a","title":"T","startMs":5,"endMs":null,"platform":"zoom"})"),
            (TodayMeetingInput{"a", "T", 5, std::nullopt, "zoom"}));
  EXPECT_EQ(read(R"(["a","T",-5,9,null])"), (TodayMeetingInput{"a", "T", -5, 9, std::nullopt}));
  struct Bad {
    std::string_view text;
    std::string_view error;
  };
  // Nothing is converted or guessed: a number in quotes or with a fraction is refused, a repeated
  // key is an error rather than the last one winning, and the array form needs all five elements
  // even where the last would be null.
  constexpr Bad kBad[] = {
      {R"({"title":"T","startMs":5})", "missing field `id`"},
      {R"({"id":"a","title":"T"})", "missing field `startMs`"},
      {R"({"id":"a","id":"b","title":"T","startMs":5})", "duplicate field `id`"},
      {R"({"id":"a","title":"T","startMs":"5"})", "invalid type: string \"5\", expected i64"},
      {R"({"id":"a","title":null,"startMs":5})", "invalid type: null, expected a string"},
      {R"({"id":"a","title":"T","startMs":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"(["a","T",5,null])", "invalid length 4, expected struct TodayMeetingInput with 5 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct TodayMeetingInput"},
  };
  for (const auto& b : kBad) {
    auto r = read(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
}

// Members are built in this order and destroyed in reverse: the clock reference needs settings
// first, and meetings, which is given the address of recordings, goes before it. now is read once
// so that cases can be offsets from it.
struct MeetingsFixture {
  settings::testing::StoreFixture settings;
  FakeClock& clock = settings.clock;
  meeting::RecordingSessionSlot recordings{clock};
  TrayMeetings meetings{settings.store, &recordings, clock};
  std::int64_t now = now_ms(clock);
};

TEST(TrayMeetings, MeetingStartsWithinTheWindow) {
  MeetingsFixture f;
  const auto window = std::chrono::seconds(600);
  struct Case {
    std::int64_t start_minus_now;
    std::optional<std::int64_t> end_minus_now;
    bool within;
  };
  // The window is 600 s, so a start 9 min 59 s ahead is inside and 10 min 1 s is not. A meeting
  // under way also counts; one that ended 1 ms ago does not, nor one without an end that began 61
  // minutes ago.
  constexpr Case kCases[] = {
      {9 * kMin + 59'000, std::nullopt, true},
      {10 * kMin + 1'000, std::nullopt, false},
      {-10 * kMin, 10 * kMin, true},
      {-30 * kMin, -1, false},
      {-61 * kMin, std::nullopt, false},
  };
  for (const auto& c : kCases) {
    std::optional<std::int64_t> end;
    if (c.end_minus_now) end = f.now + *c.end_minus_now;
    f.meetings.store_today_meetings({TodayMeetingInput{"m", "T", f.now + c.start_minus_now, end, std::nullopt}});
    EXPECT_EQ(f.meetings.meeting_starts_within(window), c.within) << c.start_minus_now;
  }
}

TEST(TrayMeetings, FindsTheSlotInTodaysListFirst) {
  MeetingsFixture f;
  f.meetings.store_next_meeting(TodayMeetingInput{"inv", "T", 100, 200, std::nullopt});
  EXPECT_EQ(f.meetings.find_tray_meeting("inv"), (TrayMeetings::Slot{100, 200}));
  // The same id now has two entries and the one in today's list wins whole: its missing end is not
  // filled with 200 from the next meeting.
  f.meetings.store_today_meetings({TodayMeetingInput{"inv", "T", 300, std::nullopt, std::nullopt}});
  EXPECT_EQ(f.meetings.find_tray_meeting("inv"), (TrayMeetings::Slot{300, std::nullopt}));
  EXPECT_EQ(f.meetings.find_tray_meeting("other"), std::nullopt);
}

TEST(TrayMeetings, PresentsACalendarBoundRecordingOverTheStoredMeeting) {
  MeetingsFixture f;
  TodayMeetingInput stored{"next", "Stored", f.now + 5 * kMin, std::nullopt, std::nullopt};
  f.meetings.store_next_meeting(stored);
  ASSERT_TRUE(f.meetings.next_meeting_for_tray(kEnglish));
  EXPECT_EQ(f.meetings.next_meeting_for_tray(kEnglish)->meeting, stored);

  // Without a calendar end the recording is not presented.
  ASSERT_TRUE(f.recordings.begin_recording_session({.title = "Call"}));
  EXPECT_EQ(f.meetings.next_meeting_for_tray(kEnglish)->meeting, stored);
  ASSERT_TRUE(f.recordings.end_recording_session());

  // This calendar end lies a minute in the past, and the recording is presented all the same. With
  // no title given it is called Record in the tray's language, and its start equals now because
  // the fake clock has not moved.
  ASSERT_TRUE(f.recordings.begin_recording_session({.calendar_end_ms = f.now - kMin}));
  auto presented = f.meetings.next_meeting_for_tray(kEnglish);
  ASSERT_TRUE(presented);
  EXPECT_TRUE(presented->always_shown);
  EXPECT_EQ(presented->meeting.title, "Record");
  EXPECT_EQ(presented->meeting.start_ms, f.now);
  EXPECT_EQ(presented->meeting.id, f.recordings.read_recording_session()->session_id);
  EXPECT_EQ(f.meetings.next_meeting_for_tray(kSwedish)->meeting.title, "Spela in");

  {
    // The inner scope lets go of the settings before the tray reads them again. With the setting
    // off the recording is no longer presented and the stored meeting comes back.
    auto locked = f.settings.store.lock();
    locked->show_meetings_in_tray = false;
  }
  EXPECT_EQ(f.meetings.next_meeting_for_tray(kEnglish)->meeting, stored);
}

}  // namespace
}  // namespace fenlo::tray
