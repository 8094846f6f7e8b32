// The window operations every backend shares, on the headless backend: the main-thread hop, the
// destroyed-window refusal and app-relative URLs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "desktop/headless/headless.hpp"
#include "support/clocks.hpp"

namespace fenlo::desktop {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  test::StepClock clock;
  std::shared_ptr<headless::HeadlessApp> app = headless::HeadlessApp::create({}, {}, clock);
  std::shared_ptr<headless::HeadlessWindow> window = [this] {
    WindowConfig config;
    config.label = "main";
    config.url = "/#/home";
    (void)app->create_window(config);
    return app->window("main");
  }();
};

TEST(WindowOperations, FromAnotherThreadRunOnTheMainThreadOnceItTurns) {
  Fixture f;
  ASSERT_TRUE(f.window->hide());
  std::thread::id ran_on;
  auto shown = std::async(std::launch::async, [&] { return f.window->show(); });
  // The caller waits for the main thread: nothing happens until the test turns it.
  EXPECT_EQ(shown.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(f.window->visible());
  f.app->run_on_main([&] { ran_on = std::this_thread::get_id(); });
  while (shown.wait_for(1ms) != std::future_status::ready) f.app->run_pending();
  EXPECT_TRUE(shown.get().has_value());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(f.window->visible());

  // On the main thread itself an operation runs at once.
  EXPECT_TRUE(f.window->hide());
  EXPECT_FALSE(f.window->visible());
}

TEST(WindowOperations, ADestroyedWindowRefusesEveryOperation) {
  Fixture f;
  ASSERT_TRUE(f.window->destroy());
  EXPECT_EQ(f.window->show().error(), "window main was destroyed");
  EXPECT_FALSE(f.window->url());
  EXPECT_FALSE(f.window->current_monitor());
  EXPECT_EQ(f.app->window("main"), nullptr);
}

TEST(WindowOperations, AppRelativeUrlsArePagesOfTheApp) {
  Fixture f;
  EXPECT_EQ(*f.window->url(), "app://localhost/#/home");
  ASSERT_TRUE(f.window->navigate("/#/settings"));
  EXPECT_EQ(*f.window->url(), "app://localhost/#/settings");
  ASSERT_TRUE(f.window->navigate("https://example.com/x"));
  EXPECT_EQ(*f.window->url(), "https://example.com/x");
  EXPECT_EQ(f.window->config().url, "/#/home") << "the creation config stays as given";
}

TEST(WindowOperations, MonitorsAreScriptable) {
  Fixture f;
  EXPECT_EQ(*f.window->current_monitor(), std::nullopt);
  ASSERT_TRUE(f.app->primary_monitor());
  EXPECT_EQ(f.app->primary_monitor()->width, 1920);
  f.app->set_window_monitor(Monitor{100, 0, 1280, 720, 2});
  EXPECT_EQ((*f.window->current_monitor())->scale_factor, 2);
  f.app->set_primary_monitor(std::nullopt);
  EXPECT_FALSE(f.app->primary_monitor());
}

}  // namespace
}  // namespace fenlo::desktop
