// The microphone for the main webview's own pages: the page's origin is stored as allowed, so
// getUserMedia answers without asking. The grant runs on the main thread with the webview; its
// failures are logged and the program runs on without it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/desktop.hpp"

namespace fenlo::desktop {

// A webview as the microphone grant needs it.
class WebviewMicrophone {
 public:
  virtual ~WebviewMicrophone() = default;
  virtual Result<std::string> current_url() = 0;
  // Runs `task` on the event-loop thread with the webview; an error when it cannot be reached.
  virtual Result<void> post_to_webview(std::function<void()> task) = 0;
  // On the event-loop thread: stores "allow" for the origin. `done` reports, possibly later,
  // whether the webview kept it.
  virtual Result<void> allow_microphone(const std::string& origin,
                                        std::function<void(Result<void>)> done) = 0;
};

// The webview of `window`. The layer grants only pages of the app's own origin, whatever origin
// is asked for.
std::shared_ptr<WebviewMicrophone> webview_microphone(AppPtr app, WindowPtr window);

// Scheme, "://", host and a non-default port of a URL (its ASCII origin).
Result<std::string> url_origin(std::string_view url);
// Stores the microphone permission as allowed for the webview's own origin; every failure is
// logged at Warn under `log_target` and the program runs on without the grant.
void grant_webview_microphone_permission(std::shared_ptr<WebviewMicrophone> webview,
                                         std::string log_target);

}  // namespace fenlo::desktop
