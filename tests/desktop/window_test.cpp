// The window operations every backend shares, on the headless backend: operations from other
// threads queued in call order, queries answered from the main thread's mirror, the
// destroyed-window refusal and app-relative URLs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <tuple>
#include <vector>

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

// Runs `body` on a thread of its own, as a runtime thread calls in; the answer must come without
// the main thread turning (a generous bound, so a caller that waits for it fails here).
template <typename F>
auto from_runtime_thread(F body) {
  auto answer = std::async(std::launch::async, std::move(body));
  EXPECT_EQ(answer.wait_for(10s), std::future_status::ready) << "the caller waited for the main thread";
  return answer.get();
}

TEST(WindowOperations, FromAnotherThreadAreQueuedInCallOrderAndAnswerAtOnce) {
  Fixture f;
  ASSERT_TRUE(f.window->hide());
  f.app->clear_calls();
  auto answers = from_runtime_thread([&] {
    return std::vector<Result<void>>{f.window->show(), f.window->set_position({10, 20}), f.window->hide()};
  });
  for (const auto& answer : answers) EXPECT_TRUE(answer.has_value());
  EXPECT_EQ(f.app->calls(), (std::vector<std::string>{"main.show", "main.set_position", "main.hide"}));
  // Nothing ran yet: the main thread has not turned.
  EXPECT_FALSE(f.window->visible());
  EXPECT_EQ(f.window->position()->x, 0);
  std::thread::id ran_on;
  f.app->run_on_main([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(f.app->run_pending(), 4u);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // Show then hide from one thread ends hidden.
  EXPECT_FALSE(f.window->visible());
  EXPECT_EQ(f.window->position()->x, 10);

  // On the main thread itself an operation runs at once and answers its outcome.
  EXPECT_TRUE(f.window->show());
  EXPECT_TRUE(f.window->visible());
  f.app->fail_op("main", "hide", "refused");
  EXPECT_EQ(f.window->hide().error(), "refused");
}

TEST(WindowOperations, AQueuedOperationThatFailsOrFindsTheWindowGoneAnswersNothingLater) {
  Fixture f;
  f.app->fail_op("main", "show", "refused");
  // The failure reaches the log, not the caller, who had its answer before the operation ran.
  EXPECT_TRUE(from_runtime_thread([&] { return f.window->show(); }));
  f.app->run_pending();
  EXPECT_TRUE(f.window->visible()) << "the refused show changed nothing";
  f.app->clear_failures();

  // Destroyed before its turn: the later operation is dropped, not run on a dead window.
  auto answers = from_runtime_thread([&] {
    return std::vector<Result<void>>{f.window->destroy(), f.window->hide(), f.window->eval("x()")};
  });
  for (const auto& answer : answers) EXPECT_TRUE(answer.has_value());
  f.app->run_pending();
  EXPECT_TRUE(f.window->destroyed());
  EXPECT_TRUE(f.window->scripts().empty());
  // Once it is gone, a caller anywhere is refused at once.
  EXPECT_EQ(from_runtime_thread([&] { return f.window->show(); }).error(), "window main was destroyed");
  EXPECT_FALSE(from_runtime_thread([&] { return f.window->position(); }));
}

TEST(WindowOperations, QueriesOffTheMainThreadReadWhatTheMainThreadLastSaw) {
  Fixture f;
  auto read = [&] {
    return from_runtime_thread([&] {
      return std::tuple{*f.window->is_visible(), f.window->position()->x, f.window->size()->width, *f.window->url(),
                        *f.window->native_handle(), f.window->current_monitor()->value_or(MonitorInfo{}).area.width,
                        *f.window->scale_factor()};
    });
  };
  // Before any turn: the creation's values.
  EXPECT_EQ(read(), std::tuple(true, 0.0, 800.0, std::string("app://localhost/#/home"), f.window->id(), 0.0, 1.0));
  (void)from_runtime_thread([&] {
    (void)f.window->hide();
    (void)f.window->set_position({30, 40});
    (void)f.window->set_size({300, 200});
    return f.window->navigate("/#/settings");
  });
  EXPECT_EQ(std::get<1>(read()), 0.0) << "a queued move is not seen before it ran";
  f.app->run_pending();
  f.app->set_window_monitor(Monitor{0, 0, 2560, 1440, 2});
  const auto [visible, x, width, url, handle, monitor_width, scale] = read();
  EXPECT_FALSE(visible);
  EXPECT_EQ(x, 30);
  EXPECT_EQ(width, 300);
  EXPECT_EQ(url, "app://localhost/#/settings");
  EXPECT_EQ(monitor_width, 2560);
  EXPECT_EQ(scale, 2);
}

TEST(WindowOperations, AFreshReadingComesOnTheMainThreadBehindTheQueuedOperations) {
  Fixture f;
  ASSERT_TRUE(f.window->hide());
  std::optional<bool> seen;
  std::thread::id seen_on;
  from_runtime_thread([&] {
    (void)f.window->show();
    f.window->on_main([&](Window& w) {
      seen = *w.is_visible();
      seen_on = std::this_thread::get_id();
    });
  });
  EXPECT_FALSE(seen);
  f.app->run_pending();
  EXPECT_EQ(seen, true);
  EXPECT_EQ(seen_on, std::this_thread::get_id());
}

TEST(WindowOperations, TrayAndShortcutsFromAnotherThreadAreQueuedToo) {
  Fixture f;
  from_runtime_thread([&] {
    EXPECT_TRUE(f.app->tray().create({.id = "tray", .icon_path = "", .tooltip = "Fenlo", .menu = {}, .on_menu = {},
                                      .on_activate = {}, .secondary_activate_item = {}}));
    EXPECT_TRUE(f.app->tray().set_tooltip("Busy"));
    EXPECT_TRUE(f.app->shortcuts().register_shortcut("Ctrl+Shift+D"));
    EXPECT_FALSE(f.app->tray().exists());
  });
  EXPECT_FALSE(f.app->tray_config());
  f.app->run_pending();
  EXPECT_TRUE(f.app->tray().exists());
  EXPECT_EQ(f.app->tray_config()->tooltip, "Busy");
  EXPECT_EQ(f.app->registered_shortcuts().size(), 1u);
  // A second creation fails on the main thread, where it runs; queued, it is only logged.
  EXPECT_TRUE(from_runtime_thread([&] { return f.app->tray().create({}); }));
  f.app->run_pending();
  EXPECT_EQ(f.app->tray().create({}).error(), "The tray already exists");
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
  EXPECT_EQ((*f.window->current_monitor())->area.scale_factor, 2);
  f.app->set_primary_monitor(std::nullopt);
  EXPECT_FALSE(f.app->primary_monitor());
}

}  // namespace
}  // namespace fenlo::desktop
