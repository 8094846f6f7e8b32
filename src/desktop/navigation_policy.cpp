/*
 * Sorts a navigation into show, hand to the browser or refuse, and shortens URLs for the log. The
 * order of the tests matters: a new window is settled first and so is never shown, even for an app
 * page. Targets the window may show come next, and the browser is tried only for what is left and
 * only with a user gesture.
 */
#include "desktop/navigation_policy.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include <boost/url/parse.hpp>

#include "desktop/desktop.hpp"

namespace fenlo::desktop {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Scheme, host and port, lower-cased (no user name or password); none without an authority.
std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string origin = lower(parsed->scheme()) + "://" + lower(parsed->encoded_host());
  if (parsed->has_port()) origin += ":" + std::string(parsed->port());
  return origin;
}

bool opens_in_browser(std::string_view target) {
  // This check comes first; the scheme test then narrows what it accepts to http, https and
  // mailto.
  if (!check_page_open_url(target)) return false;
  auto parsed = boost::urls::parse_uri(target);
  const std::string scheme = lower(parsed->scheme());
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace

NavigationVerdict navigation_verdict(const NavigationRequest& request) {
  if (request.new_window) {
    return request.user_gesture && opens_in_browser(request.target) ? NavigationVerdict::OpenInBrowser
                                                                    : NavigationVerdict::Refuse;
  }
  if (is_app_origin(request.target)) return NavigationVerdict::Show;
  // Empty frames (WebKit starts frames on them) show nothing and can reach nothing.
  if (request.target == "about:blank" || request.target == "about:srcdoc") return NavigationVerdict::Show;
  const auto own = origin_of(request.start_url);
  if (own && !is_app_origin(request.start_url) && origin_of(request.target) == own) return NavigationVerdict::Show;
  if (request.user_gesture && opens_in_browser(request.target)) return NavigationVerdict::OpenInBrowser;
  return NavigationVerdict::Refuse;
}

std::string origin_for_log(std::string_view url) {
  if (auto origin = origin_of(url)) return *origin;
  auto parsed = boost::urls::parse_uri(url);
  if (parsed) return lower(parsed->scheme()) + ":";
  return "(not a URL)";
}

}  // namespace fenlo::desktop
