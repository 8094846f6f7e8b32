/*
 * Reads the address the webview shows, cuts it down to an origin and asks for the microphone on
 * the event-loop thread. The address is read on the caller's thread before the task is posted, so
 * the origin asked for is the one shown at that moment. The steps report through Result, and a
 * failed one is logged and ends the attempt.
 */
#include "desktop/microphone.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <boost/url/parse.hpp>

#include "base/log.hpp"

namespace fenlo::desktop {
namespace {

// 0 means no known default, so url_origin keeps a port such as 9000 on any other scheme.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

class WindowMicrophone final : public WebviewMicrophone {
 public:
  WindowMicrophone(AppPtr app, WindowPtr window) : app_(std::move(app)), window_(std::move(window)) {}
  Result<std::string> current_url() override { return window_->url(); }
  Result<void> post_to_webview(std::function<void()> task) override {
    if (!app_->post_to_main(std::move(task))) return fail("The event loop has ended");
    return {};
  }
  // The origin is not used: the grant goes to the window as a whole. `done` runs before this
  // returns and alone carries a failed grant, since the return value is success either way.
  Result<void> allow_microphone(const std::string&, std::function<void(Result<void>)> done) override {
    auto granted = window_->grant_microphone(true);
    if (done) done(granted);
    return {};
  }

 private:
  AppPtr app_;
  WindowPtr window_;
};

}  // namespace

std::shared_ptr<WebviewMicrophone> webview_microphone(AppPtr app, WindowPtr window) {
  return std::make_shared<WindowMicrophone>(std::move(app), std::move(window));
}

Result<std::string> url_origin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(parsed.error().message());
  std::string scheme = ascii_lower(parsed->scheme());
  std::string origin = scheme + "://" + ascii_lower(parsed->encoded_host());
  if (parsed->has_port() && !parsed->port().empty() && parsed->port_number() != default_port(scheme)) {
    origin += ":" + std::to_string(parsed->port_number());
  }
  return origin;
}

void grant_webview_microphone_permission(std::shared_ptr<WebviewMicrophone> webview,
                                         std::string log_target) {
  auto log = logger(log_target);
  auto url = webview->current_url();
  if (!url) {
    log->warn("No webview URL to grant the microphone to: {}", url.error());
    return;
  }
  auto origin = url_origin(*url);
  if (!origin) {
    log->warn("Could not allow the microphone for {}: {}", *url, origin.error());
    return;
  }
  // The task may run after this function has returned, so it owns the webview pointer, the origin
  // and the log target.
  auto posted = webview->post_to_webview([webview, origin = *origin, log_target] {
    auto log = logger(log_target);
    auto stored = webview->allow_microphone(origin, [log_target](Result<void> outcome) {
      if (!outcome) {
        logger(log_target)->warn("WebView2 did not store the microphone permission: {}", outcome.error());
      }
    });
    if (!stored) log->warn("Could not allow the microphone for {}: {}", origin, stored.error());
  });
  if (!posted) log->warn("Could not reach the main webview: {}", posted.error());
}

}  // namespace fenlo::desktop
