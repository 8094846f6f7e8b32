// Where a window may go. A window shows the app's own pages (and, for a window the core opened on
// another page, that page's origin); a link the user follows elsewhere goes to the browser when
// it is one the opener hands out (web and mail links), and every other navigation is refused, so
// no script can turn a window of the app into a window of someone else's site.
#pragma once

#include <string>
#include <string_view>

namespace fenlo::desktop {

enum class NavigationVerdict { Show, OpenInBrowser, Refuse };

struct NavigationRequest {
  std::string_view target;
  // The page the window was created with (absolute).
  std::string_view start_url;
  // The user clicked or pressed something for it; a script alone never reaches the browser.
  bool user_gesture = false;
  // A new window asked for (a link with a target, window.open): never made, at most handed on.
  bool new_window = false;
};

NavigationVerdict navigation_verdict(const NavigationRequest& request);

// "scheme://host[:port]" of `url`, or the scheme alone ("mailto:") where it has no host; what
// the log shows of a refused target (its path and query may carry a token).
std::string origin_for_log(std::string_view url);

}  // namespace fenlo::desktop
