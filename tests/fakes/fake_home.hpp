// The service's home-page calls as the fake cloud plays them: the calendar's upcoming meetings
// (made relative to the clock when they are asked for, so a test always finds a meeting about to
// start), the assistant switch, the recordings of calendar invites, the latest notebooks in pages,
// the meeting assistant's join request, the public changelog feed and the card dismissal.
#pragma once

#include <functional>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.hpp"

namespace fenlo::fakes {

// A meeting of the calendar at a time of its own.
struct FakeCalendarMeeting {
  std::string id;
  std::string name;
  std::string url;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::string series;  // empty: no series
};

class FakeHome {
 public:
  // Below /api unless told:
  //   GET   /user/calendar-sync/upcoming-meetings → {upcomingMeetings}: "cal-soon" (Zoom, in 4 min),
  //         "cal-later" (Teams, in 3 h, series "weekly"), "cal-tomorrow" (Meet, +1 day, same series)
  //   POST  /user/calendar-sync/toggle-meeting {calendarId, recurrenceId, series} → {} and flips
  //         willJoin of that meeting (or of its series)
  //   POST  /meeting/by-calendar {calendarInviteIds} → {recordings: []}; 400 for more than 200 ids
  //   GET   /notebooks/latest?limit&offset → {notebooks, hasMore} from 25 notebooks, newest first
  //   POST  /upload/transcript?url&name&... → {notebookId: "nb-assistant-<n>"}; 400 without url
  //   GET   /recording-presence → {active: false}
  //   PATCH /user/changelog/state {card_dismissed} → {}
  //   GET   /whats-new.json (not below /api) → the feed: three entries, one of them with a hostile
  //         body (raw HTML, a javascript: link, a link to the web application's root)
  static std::shared_ptr<FakeHome> install(FakeCloud& cloud);

  // From now on the calendar answers these meetings at their own times (the ones not yet ended),
  // instead of meetings that move with the clock: a day of meetings whose prompts come.
  void set_calendar(std::vector<FakeCalendarMeeting> meetings);
  // Notebooks listed before the made-up ones in the latest list (the meetings recorded meanwhile).
  void list_first(std::function<nlohmann::json()> notebooks);

  std::vector<std::string> assistant_requests() const;  // the query of each join request
  std::vector<nlohmann::json> toggles() const;
  std::size_t by_calendar_calls() const;

 private:
  // The calendar at `now`; the caller holds mutex_.
  std::vector<FakeCalendarMeeting> calendar_at(std::chrono::system_clock::time_point now) const;

  mutable std::mutex mutex_;
  std::optional<std::vector<FakeCalendarMeeting>> calendar_;
  std::set<std::string> flipped_;
  std::vector<std::string> assistant_requests_;
  std::vector<nlohmann::json> toggles_;
  std::size_t by_calendar_calls_ = 0;
  std::function<nlohmann::json()> first_;
};

}  // namespace fenlo::fakes
