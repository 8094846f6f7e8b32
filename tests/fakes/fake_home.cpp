/*
 * Plays the service's home-page calls from a small state shared by the handlers and the test.
 * Handlers that use the state own a share of it, so it outlives the caller's pointer, and one
 * mutex guards it. Listing and toggling meetings both go through calendar_at, which picks the
 * fixed calendar if one was set and otherwise computes meetings from the clock; willJoin is kept
 * apart as a set of ids. Toggles, join requests and by-calendar calls are recorded for the test to
 * read back.
 */
#include "fakes/fake_home.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace fenlo::fakes {
namespace {

using nlohmann::json;
using std::chrono::minutes;
using std::chrono::system_clock;

// UTC in whole seconds: 20 characters such as 2026-12-01T09:00:00Z, which fit the buffer. gmtime_r
// fills the caller's tm, so handlers on several threads do not share one.
std::string iso(system_clock::time_point at) {
  std::time_t t = system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

struct Planned {
  const char* id;
  const char* name;
  const char* url;
  minutes from_now;
  minutes length;
  const char* series;  // empty: no series
};

// Times are offsets from the moment of the request; the last is 24 * 60 + 60 = 1500 minutes, 25
// hours ahead. Two entries share a series, so one series toggle flips both.
constexpr Planned kPlanned[] = {
    {"cal-soon", "Design review", "https://zoom.us/j/123456789", minutes(4), minutes(30), ""},
    {"cal-later", "Team sync", "https://teams.microsoft.com/l/meetup-join/abc", minutes(180), minutes(45), "weekly"},
    {"cal-tomorrow", "Planning", "https://meet.google.com/abc-defg-hij", minutes(24 * 60 + 60), minutes(60), "weekly"},
};

// Counted from 1, each 90 minutes older than the one before: number 2 was created 180 minutes ago
// and viewed 175 minutes ago. Number 1 has no view time and number 3 is terminated.
json notebook(int i, system_clock::time_point now) {
  json n{{"id", fmt::format("nb-{}", i)},
         {"name", fmt::format("Recorded meeting {}", i)},
         {"created_at", iso(now - minutes(90 * i))},
         {"viewed_at", i == 1 ? json(nullptr) : json(iso(now - minutes(90 * i - 5)))},
         {"status", i == 3 ? "terminated" : "ready"},
         {"context", json::array({{{"type", "transcript"}, {"source", i % 2 ? "zoom" : "recording"}, {"status", "ready"}}})}};
  return n;
}

}  // namespace

std::shared_ptr<FakeHome> FakeHome::install(FakeCloud& cloud) {
  auto home = std::make_shared<FakeHome>();
  cloud.route("GET", "/api/user/calendar-sync/upcoming-meetings", [home](const Request&) {
    json list = json::array();
    std::lock_guard lock(home->mutex_);
    for (const auto& p : home->calendar_at(system_clock::now())) {
      json m{{"id", p.id},          {"name", p.name},   {"url", p.url},
             {"start", iso(p.start)}, {"end", iso(p.end)}, {"canJoin", true},
             {"willJoin", home->flipped_.contains(p.id)}};
      if (!p.series.empty()) m["recurrenceId"] = p.series;
      list.push_back(std::move(m));
    }
    return Response::json({{"upcomingMeetings", list}});
  });
  cloud.route("POST", "/api/user/calendar-sync/toggle-meeting", [home](const Request& r) {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("calendarId")) return Response::json({{"error", "calendarId required"}}, 400);
    std::lock_guard lock(home->mutex_);
    // Recorded before the search, so a toggle that hits no meeting still shows up in toggles().
    home->toggles_.push_back(body);
    bool series = body.value("series", false);
    for (const auto& p : home->calendar_at(system_clock::now())) {
      // The check for an empty series keeps a recurrenceId of "" from matching the meetings that
      // have none.
      bool hit = series ? (body.contains("recurrenceId") && !p.series.empty() && body["recurrenceId"] == p.series)
                        : body["calendarId"] == p.id;
      if (!hit) continue;
      // Each meeting flips on its own: if cal-later is on and cal-tomorrow off, a toggle of their
      // series turns the first off and the second on.
      if (!home->flipped_.erase(p.id)) home->flipped_.insert(p.id);
    }
    return Response::json(json::object());
  });
  cloud.route("POST", "/api/meeting/by-calendar", [home](const Request& r) {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("calendarInviteIds") || !body["calendarInviteIds"].is_array() ||
        body["calendarInviteIds"].size() > 200) {
      return Response::json({{"error", "calendarInviteIds: a list of at most 200"}}, 400);
    }
    std::lock_guard lock(home->mutex_);
    ++home->by_calendar_calls_;
    return Response::json({{"recordings", json::array()}});
  });
  cloud.route("GET", "/api/notebooks/latest", [home](const Request& r) {
    int limit = 20;
    int offset = 0;
    for (const auto& [k, v] : Request::form_fields(r.query)) {
      // atoi gives 0 for text that does not start with a number, so such a limit becomes 1 and
      // such an offset 0.
      if (k == "limit") limit = std::clamp(std::atoi(v.c_str()), 1, 100);
      if (k == "offset") offset = std::max(0, std::atoi(v.c_str()));
    }
    constexpr int kMadeUp = 25;
    json first = json::array();
    {
      std::lock_guard lock(home->mutex_);
      // Runs with the mutex held, so the callback must not call this object's public methods that
      // lock it: the thread would wait for a mutex it already holds.
      if (home->first_) first = home->first_();
    }
    const int total = kMadeUp + static_cast<int>(first.size());
    auto now = system_clock::now();
    json list = json::array();
    // With 2 listed first the total is 27: the default page takes both and made-up 1 to 18, and
    // offset 20 gives 19 to 25 with hasMore false. An offset past the end gives an empty page.
    for (int i = offset; i < std::min(total, offset + limit); ++i) {
      list.push_back(i < static_cast<int>(first.size()) ? first[static_cast<std::size_t>(i)]
                                                        : notebook(i - static_cast<int>(first.size()) + 1, now));
    }
    return Response::json({{"notebooks", list}, {"hasMore", offset + limit < total}});
  });
  cloud.route("POST", "/api/upload/transcript", [home](const Request& r) {
    bool has_url = false;
    for (const auto& [k, v] : Request::form_fields(r.query)) has_url = has_url || (k == "url" && !v.empty());
    if (!has_url) return Response::json({{"error", "url required"}}, 400);
    std::lock_guard lock(home->mutex_);
    // The size after the push numbers the answer, so the first request gets nb-assistant-1.
    home->assistant_requests_.push_back(r.query);
    return Response::json({{"notebookId", fmt::format("nb-assistant-{}", home->assistant_requests_.size())}});
  });
  cloud.route("GET", "/api/recording-presence", [](const Request&) { return Response::json({{"active", false}}); });
  cloud.route("PATCH", "/api/user/changelog/state", [](const Request& r) {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("card_dismissed")) return Response::json({{"error", "card_dismissed required"}}, 400);
    return Response::json(json::object());
  });
  cloud.route("GET", "/whats-new.json", [](const Request&) {
    json entries = json::array();
    entries.push_back({{"slug", "calendar-banners"},
                       {"title", "Banners for your next meeting"},
                       {"publishedAt", "2026-12-01T09:00:00Z"},
                       {"date", "1 Dec 2026"},
                       {"description", "The home page now offers to record the meeting about to start."},
                       {"body", "## What is new\n\n- Upcoming meetings\n- Assistant switch\n\n[Open the web app](https://app.fenlo.ai/)"},
                       {"notify", true}});
    // Each script in this body would set window.__pwned to a number of its own, 1 to 4, so the
    // value tells which one ran last.
    entries.push_back({{"slug", "hostile"},
                       {"title", "Hostile entry"},
                       {"publishedAt", "2026-11-20T09:00:00Z"},
                       {"description", "Tries everything a body should not do."},
                       {"hero", "javascript:alert(1)"},
                       {"body", "<img src=x onerror=\"window.__pwned=1\"><script>window.__pwned=2</script>\n\n"
                                "[click me](javascript:window.__pwned=3) and [mail](mailto:a@example.test) and "
                                "[root](https://app.fenlo.ai) and [docs](https://help.fenlo.ai/start)\n\n"
                                "![pixel](javascript:window.__pwned=4)"},
                       {"notify", false}});
    entries.push_back({{"slug", "a-first"}, {"title", "First release"}, {"publishedAt", "2026-11-20T09:00:00Z"}, {"body", "Hello"}});
    entries.push_back({{"slug", "broken"}, {"title", "No date"}, {"publishedAt", "not a date"}});
    return Response::json({{"entries", entries}});
  });
  return home;
}

std::vector<FakeCalendarMeeting> FakeHome::calendar_at(system_clock::time_point now) const {
  std::vector<FakeCalendarMeeting> out;
  // A calendar set to an empty list still counts as set and answers no meetings. A meeting that is
  // running stays in the list; one that ends at exactly this moment is left out.
  if (calendar_) {
    for (const auto& m : *calendar_) {
      if (m.end > now) out.push_back(m);
    }
    return out;
  }
  for (const auto& p : kPlanned) {
    out.push_back({p.id, p.name, p.url, now + p.from_now, now + p.from_now + p.length, p.series});
  }
  return out;
}

void FakeHome::list_first(std::function<nlohmann::json()> notebooks) {
  std::lock_guard lock(mutex_);
  first_ = std::move(notebooks);
}

void FakeHome::set_calendar(std::vector<FakeCalendarMeeting> meetings) {
  std::lock_guard lock(mutex_);
  // Flipped ids stay as they are, so a new meeting with an old id keeps its willJoin.
  calendar_ = std::move(meetings);
}

std::vector<std::string> FakeHome::assistant_requests() const {
  std::lock_guard lock(mutex_);
  return assistant_requests_;
}

std::vector<nlohmann::json> FakeHome::toggles() const {
  std::lock_guard lock(mutex_);
  return toggles_;
}

std::size_t FakeHome::by_calendar_calls() const {
  std::lock_guard lock(mutex_);
  return by_calendar_calls_;
}

}  // namespace fenlo::fakes
