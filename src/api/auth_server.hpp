// Sign-in in the core: opening the login page in the browser, the callback scheme's landing page
// and delivery of the redirect to the web interface, deep links, and the code exchange.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/proxy.hpp"
#include "base/clock.hpp"
#include "api/connection.hpp"
#include "base/result.hpp"

namespace spdlog {
class logger;
}

namespace fenlo::api {

inline constexpr std::string_view kAuthScheme = "zidodad-ozarozi";
inline constexpr std::string_view kAuthSchemePrefix = "zidodad-ozarozi://";
inline constexpr std::string_view kAuthRedirectUri = "zidodad-ozarozi://start";
inline constexpr std::string_view kAuthClientId = "fenlo-desktop";
inline constexpr std::string_view kAuthCallbackEvent = "auth-callback-url";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kAuthWindow = "auth";

// What sign-in needs from the webview framework; the desktop layer adapts its App to it. Every
// operation may be called from any thread. Window operations fail when no window has the label.
class AuthWindowOps {
 public:
  virtual ~AuthWindowOps() = default;
  // To every window and every core-side listener.
  virtual Result<void> emit_to_all(std::string_view event, const nlohmann::json& payload) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> set_focus(std::string_view label) = 0;
  virtual Result<void> eval(std::string_view label, std::string_view script) = 0;
  // An ordinary close request, not a destroy.
  virtual Result<void> close(std::string_view label) = 0;
  virtual void force_foreground(std::string_view label) = 0;
  // Opens with the system's default handler (the default browser for https).
  virtual Result<void> open_in_browser(std::string_view url) = 0;
};

struct LandingPage {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// What the callback scheme answers to every request.
LandingPage auth_landing_page();

// Raises `fenlo-auth-callback` in the page with `url` as the event's detail.
std::string auth_callback_script(std::string_view url);

// The URLs of a deep-link notification that are sign-in redirects, in order; no value when the
// payload is not an array of URL strings.
struct DeepLinkBatch {
  std::size_t total = 0;
  std::vector<std::string> callbacks;
};
std::optional<DeepLinkBatch> auth_deep_links(const nlohmann::json& payload);

// Command bodies (asynchronous commands; these block, so run them on the blocking pool).
Result<void> open_auth_window(const ApiConnection& connection, AuthWindowOps& ops,
                              std::string_view url);
Result<nlohmann::json> exchange_auth_code(ApiProxy& proxy, std::string_view code,
                                          std::string_view code_verifier,
                                          std::optional<std::string_view> base_url);

// Framework hooks.
void handle_app_scheme_request(std::shared_ptr<AuthWindowOps> ops, std::shared_ptr<Clock> clock,
                               std::string_view uri,
                               const std::function<void(LandingPage)>& respond);
// Logs on `log`, which the caller holds: a delivery thread left running at quit must not look
// loggers up in a registry the process may already be tearing down.
void deliver_auth_callback(AuthWindowOps& ops, Clock& clock, const std::string& url, spdlog::logger& log);
void handle_deep_links(AuthWindowOps& ops, const nlohmann::json& payload);

// application/x-www-form-urlencoded, fields in the given order.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace fenlo::api
