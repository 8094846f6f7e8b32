#include <functional>
#include <future>

#include "support/log_capture.hpp"
#include "dictation/dictation_fixture.hpp"

namespace fenlo::dictation {
namespace {

using namespace std::chrono_literals;

TEST(Overlay, PlacementAtTheBottomCentreOfTheWorkArea) {
  struct Case {
    desktop::Monitor monitor;
    desktop::Size size;
    double x, y;
    long px, py;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1040, 1}, kPillSize, 900, 988, 900, 988},
      {{0, 0, 1920, 1040, 1}, kAlertSize, 750, 940, 750, 940},
      {{0, 0, 2880, 1560, 1.5}, kPillSize, 900, 988, 1350, 1482},
      {{1920, 40, 1920, 1040, 1}, kPillSize, 2820, 1028, 2820, 1028},  // second monitor, top bar
      {{100, 50, 300, 60, 1}, kAlertSize, 100, 50, 100, 50},  // smaller than the window
  };
  for (const auto& c : cases) {
    const auto p = overlay_placement(c.monitor, c.size.width, c.size.height);
    EXPECT_DOUBLE_EQ(p.logical.x, c.x) << c.monitor.width << "x" << c.monitor.scale_factor;
    EXPECT_DOUBLE_EQ(p.logical.y, c.y) << c.monitor.width << "x" << c.monitor.scale_factor;
    EXPECT_EQ(p.physical_x, c.px);
    EXPECT_EQ(p.physical_y, c.py);
  }
}

TEST(Overlay, IsCreatedHiddenUnfocusedAndFrameless) {
  test::LogCapture logs("fenlo_lib::dictation");
  DictationFixture f;
  f.overlay.ensure_dictation_overlay();
  f.overlay.ensure_dictation_overlay();
  auto w = f.app->window(kOverlayLabel);
  ASSERT_NE(w, nullptr);
  const auto& c = w->config();
  EXPECT_EQ(c.url, "/overlay.html#/dictation-overlay");
  EXPECT_EQ(c.title, "");
  EXPECT_EQ(c.width, 420);
  EXPECT_EQ(c.height, 88);
  EXPECT_FALSE(c.visible);
  EXPECT_FALSE(c.focus);
  EXPECT_FALSE(c.resizable);
  EXPECT_FALSE(c.decorations);
  EXPECT_TRUE(c.transparent);
  EXPECT_TRUE(c.always_on_top);
  EXPECT_TRUE(c.skip_taskbar);
  EXPECT_TRUE(logs.contains("Overlay window created successfully"));
}

TEST(Overlay, ACreationFailureIsLoggedAndAnAlertStillEmitsItsEvent) {
  test::LogCapture logs("fenlo_lib::dictation");
  DictationFixture f;
  f.app->fail_op(std::string(kOverlayLabel), "create", "no display");
  f.overlay.show_dictation_overlay_alert("dictation-busy", nullptr);
  EXPECT_TRUE(logs.contains("Failed to create overlay window: "));
  EXPECT_EQ(f.events_named("dictation-busy").size(), 1u);
  f.app->clear_failures();
  f.overlay.show_dictation_overlay_pill();  // the next show creates it
  EXPECT_NE(f.app->window(kOverlayLabel), nullptr);
}

TEST(Overlay, ShowsPlaceTheWindowAndClearTheHideOpacity) {
  DictationFixture f;
  f.overlay.show_dictation_overlay_pill();
  auto w = f.app->window(kOverlayLabel);
  EXPECT_TRUE(w->visible());
  EXPECT_EQ(w->size()->width, kPillSize.width);
  EXPECT_EQ(w->position()->x, 900);
  EXPECT_EQ(w->position()->y, 988);
  EXPECT_EQ(w->scripts().back(), kShowScript);

  // Pill then alert: re-sized, re-placed, and the pill's loop ends at its next check.
  f.overlay.show_dictation_overlay_alert("dictation-error", {{"code", "other"}});
  EXPECT_EQ(w->size()->width, kAlertSize.width);
  EXPECT_EQ(w->position()->x, 750);
  EXPECT_EQ(w->position()->y, 940);

  // The work area changes (a moved taskbar): the loop follows within 100 ms.
  f.app->set_primary_monitor(desktop::Monitor{0, 0, 1920, 1000, 1});
  f.settle(100ms);
  EXPECT_EQ(w->position()->y, 900);
  f.app->clear_calls();
  f.settle(100ms);  // nothing moved: no new position is set
  for (const auto& call : f.app->calls()) EXPECT_NE(call, "dictation-overlay.set_position");
}

TEST(Overlay, HideMakesThePageTransparentAtOnceAndTheWindowGoesLater) {
  DictationFixture f;
  f.overlay.show_dictation_overlay_pill();
  auto w = f.app->window(kOverlayLabel);
  f.overlay.hide_dictation_overlay();
  f.settle();
  EXPECT_EQ(w->scripts().back(), kHideScript);
  f.settle(40ms);
  EXPECT_TRUE(w->visible());
  f.settle(10ms);
  EXPECT_FALSE(w->visible());

  // A show inside the delay keeps the window and only restores the opacity.
  f.overlay.show_dictation_overlay_pill();
  f.overlay.hide_dictation_overlay();
  f.settle(20ms);
  f.overlay.post_dictation_overlay_pill();
  f.settle(100ms);
  EXPECT_TRUE(w->visible());
  EXPECT_EQ(w->scripts().back(), kShowScript);

  // The hide also ends the re-position loop.
  f.overlay.hide_dictation_overlay();
  f.settle(60ms);
  f.app->set_primary_monitor(desktop::Monitor{0, 0, 1280, 720, 1});
  f.settle(200ms);
  EXPECT_EQ(w->position()->x, 900);
}

TEST(Overlay, AHideFromAnotherThreadIsQueuedNotWaitedFor) {
  DictationFixture f;
  f.overlay.show_dictation_overlay_pill();
  auto w = f.app->window(kOverlayLabel);
  // The main thread (this one) is busy: the caller must not wait for it.
  auto hide = std::async(std::launch::async, [&] { f.overlay.hide_dictation_overlay(); });
  ASSERT_EQ(hide.wait_for(4s), std::future_status::ready);  // the bounded wait for the main loop is 5 s
  EXPECT_EQ(w->scripts().back(), kShowScript);
  f.settle();
  EXPECT_EQ(w->scripts().back(), kHideScript);
  f.settle(50ms);
  EXPECT_FALSE(w->visible());
}

TEST(Overlay, HidesAndShowsKeepTheOrderTheyWereAskedIn) {
  // A runtime thread asks; the main thread has not run the queue yet. An earlier show never
  // overtakes a later hide, nor an earlier hide a later show.
  const auto from_another_thread = [](std::function<void()> ask) { std::async(std::launch::async, ask).get(); };
  struct Case {
    const char* name;
    std::function<void(DictationFixture&)> ask;
    bool visible;
  };
  const Case cases[] = {
      {"show, then hide",
       [&](DictationFixture& f) {
         from_another_thread([&] { f.overlay.post_dictation_overlay_pill(); });
         from_another_thread([&] { f.overlay.hide_dictation_overlay(); });
       },
       false},
      {"hide, then show",
       [&](DictationFixture& f) {
         from_another_thread([&] { f.overlay.hide_dictation_overlay(); });
         from_another_thread([&] { f.overlay.post_dictation_overlay_alert("dictation-error", {{"code", "other"}}); });
       },
       true},
      {"hide, then show, then hide",
       [&](DictationFixture& f) {
         from_another_thread([&] { f.overlay.hide_dictation_overlay(); });
         from_another_thread([&] { f.overlay.post_dictation_overlay_pill(); });
         from_another_thread([&] { f.overlay.hide_dictation_overlay(); });
       },
       false},
  };
  for (const auto& c : cases) {
    DictationFixture f;
    f.overlay.show_dictation_overlay_pill();
    auto w = f.app->window(kOverlayLabel);
    c.ask(f);
    f.settle();
    f.settle(100ms);
    EXPECT_EQ(w->visible(), c.visible) << c.name;
    EXPECT_EQ(w->scripts().back(), c.visible ? kShowScript : kHideScript) << c.name;
  }
}

TEST(Overlay, NoMonitorKeepsThePosition) {
  DictationFixture f;
  f.app->set_primary_monitor(std::nullopt);
  f.overlay.show_dictation_overlay_pill();
  auto w = f.app->window(kOverlayLabel);
  EXPECT_TRUE(w->visible());
  EXPECT_EQ(w->position()->x, 0);
  f.app->set_window_monitor(desktop::Monitor{0, 0, 1280, 720, 1});  // the window's own monitor comes first
  f.overlay.show_dictation_overlay_pill();
  EXPECT_EQ(w->position()->x, 580);
}

}  // namespace
}  // namespace fenlo::dictation
