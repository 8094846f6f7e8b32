/*
 * Checks how an origin is cut from a URL and how the microphone grant reacts when one of its steps
 * fails. A scripted webview returns the results each row gives it and records the origins it was
 * asked to allow. The grant reads the URL, posts a task to the webview, allows the origin and
 * hears whether that was stored; the first failure ends the chain with one warning, which the log
 * capture compares.
 */
#include <gtest/gtest.h>

#include "desktop/microphone.hpp"
#include "support/log_capture.hpp"

namespace fenlo::desktop {
namespace {

TEST(UrlOrigin, SchemeHostAndNonDefaultPort) {
  struct Case {
    std::string_view url;
    std::string_view origin;
  };
  // The host is lower-cased and the path, query and fragment are dropped. Port 80 disappears
  // because it is the default for http, while 1420 and 8443 stay.
  constexpr Case kCases[] = {
      {"https://App.Example.com/index.html#/home", "https://app.example.com"},
      {"http://localhost:1420/", "http://localhost:1420"},
      {"http://localhost:80/x", "http://localhost"},
      {"https://[::1]:8443/a?b", "https://[::1]:8443"},
      {"app://localhost/index.html", "app://localhost"},
  };
  for (const auto& c : kCases) EXPECT_EQ(url_origin(c.url), std::string(c.origin)) << c.url;
  EXPECT_FALSE(url_origin("not a url"));
}

class ScriptedWebview final : public WebviewMicrophone {
 public:
  Result<std::string> url = std::string("app://localhost/index.html");
  Result<void> post = {};
  Result<void> allow = {};
  Result<void> stored = {};
  std::vector<std::string> allowed;

  Result<std::string> current_url() override { return url; }
  Result<void> post_to_webview(std::function<void()> task) override {
    // Runs the task at once on the calling thread, so the test can compare results without
    // waiting.
    if (post) task();
    return post;
  }
  Result<void> allow_microphone(const std::string& origin, std::function<void(Result<void>)> done) override {
    // A refusal returns before the origin is recorded, so "refused" expects an empty list, while
    // "not stored" expects the origin because that failure arrives later, through done.
    if (!allow) return allow;
    allowed.push_back(origin);
    done(stored);
    return {};
  }
};

TEST(WebviewMicrophoneGrant, AllowsTheOriginOrLogsWhyNot) {
  struct Case {
    std::string label;
    Result<std::string> url;
    Result<void> post, allow, stored;
    std::vector<std::string> allowed;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"granted", std::string("app://localhost/index.html"), {}, {}, {}, {"app://localhost"}, {}},
      {"no URL", fail("no page"), {}, {}, {}, {}, {"warning No webview URL to grant the microphone to: no page"}},
      {"unreachable", std::string("app://localhost/"), fail("gone"), {}, {}, {},
       {"warning Could not reach the main webview: gone"}},
      {"refused", std::string("app://localhost/"), {}, fail("no profile"), {}, {},
       {"warning Could not allow the microphone for app://localhost: no profile"}},
      {"not stored", std::string("app://localhost/"), {}, {}, fail("E_FAIL"), {"app://localhost"},
       {"warning WebView2 did not store the microphone permission: E_FAIL"}},
  };
  for (const auto& c : cases) {
    auto webview = std::make_shared<ScriptedWebview>();
    webview->url = c.url;
    webview->post = c.post;
    webview->allow = c.allow;
    webview->stored = c.stored;
    // Must exist before the grant runs, and under the same log target.
    test::LogCapture log("fenlo_lib::platform::fake");
    grant_webview_microphone_permission(webview, "fenlo_lib::platform::fake");
    EXPECT_EQ(webview->allowed, c.allowed) << c.label;
    EXPECT_EQ(log.lines(), c.logged) << c.label;
  }
}

}  // namespace
}  // namespace fenlo::desktop
