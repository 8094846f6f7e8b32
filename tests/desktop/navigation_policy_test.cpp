// Where a window may go: the verdict for each kind of target.
#include <gtest/gtest.h>

#include "desktop/navigation_policy.hpp"

namespace fenlo::desktop {
namespace {

TEST(NavigationPolicy, WindowsShowTheAppsPagesAndHandOnlyClickedWebAndMailLinks) {
  using V = NavigationVerdict;
  struct Case {
    std::string_view target;
    bool gesture;
    bool new_window;
    V verdict;
  };
  const Case cases[] = {
      {"app://localhost/", false, false, V::Show},
      {"app://localhost/index.html#/settings", false, false, V::Show},
      {"about:blank", false, false, V::Show},
      // Look-alikes of the app's origin are other origins.
      {"app://localhost.evil/", true, false, V::Refuse},
      {"app://localhost@evil/", false, false, V::Refuse},
      // A script alone never leaves the app, nor opens the browser.
      {"https://example.test/login", false, false, V::Refuse},
      {"http://127.0.0.1:8080/", false, false, V::Refuse},
      {"mailto:someone@example.test", false, false, V::Refuse},
      // What the user follows goes to the browser where the opener allows it.
      {"https://example.test/help", true, false, V::OpenInBrowser},
      {"HTTP://example.test/", true, false, V::OpenInBrowser},
      {"mailto:someone@example.test", true, false, V::OpenInBrowser},
      {"https://example.test/help", true, true, V::OpenInBrowser},
      {"file:///etc/passwd", true, false, V::Refuse},
      {"javascript:alert(1)", true, false, V::Refuse},
      {"data:text/html,<p>hi</p>", true, false, V::Refuse},
      {"irc://irc.example.test/", true, false, V::Refuse},
      {"https:///no-host", true, false, V::Refuse},
      // No new window is ever made, not even of the app's own pages.
      {"app://localhost/", true, true, V::Refuse},
      {"https://example.test/", false, true, V::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigation_verdict({.target = c.target,
                                  .start_url = "app://localhost/",
                                  .user_gesture = c.gesture,
                                  .new_window = c.new_window}),
              c.verdict)
        << c.target << " gesture " << c.gesture << " new window " << c.new_window;
  }
}

TEST(NavigationPolicy, AWindowOpenedOnAnotherPageStaysOnItsOrigin) {
  const auto verdict = [](std::string_view target) {
    return navigation_verdict({.target = target, .start_url = "probe://site/start"});
  };
  EXPECT_EQ(verdict("probe://site/report?x=1"), NavigationVerdict::Show);
  EXPECT_EQ(verdict("probe://other/"), NavigationVerdict::Refuse);
  EXPECT_EQ(verdict("app://localhost/"), NavigationVerdict::Show);
}

TEST(NavigationPolicy, TheLogShowsOnlyTheOrigin) {
  EXPECT_EQ(origin_for_log("https://User:pw@Example.test:8443/a?token=t#f"), "https://example.test:8443");
  EXPECT_EQ(origin_for_log("mailto:a@b.test"), "mailto:");
  EXPECT_EQ(origin_for_log("not a url"), "(not a URL)");
}

}  // namespace
}  // namespace fenlo::desktop
