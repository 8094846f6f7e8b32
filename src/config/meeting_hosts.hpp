// The web hosts the meeting-title rules look for, in one place: lower-case host names without
// scheme or path (the rules add the paths). The own host is the web application's, so a call in
// the service's own video rooms is found like any other.
#pragma once

#include <string_view>

namespace fenlo::config {

struct MeetingHosts {
  std::string_view meet;            // Google Meet's web application and meeting addresses
  std::string_view teams_work;      // Teams for work and school accounts
  std::string_view teams_personal;  // Teams for personal accounts
  std::string_view zoom;            // Zoom's web client and join links
  std::string_view own;             // this service's web application
};

inline constexpr MeetingHosts kMeetingHosts{
    .meet = "meet.google.com",
    .teams_work = "teams.microsoft.com",
    .teams_personal = "teams.live.com",
    .zoom = "zoom.us",
    .own = "fenlo.ai",
};

}  // namespace fenlo::config
