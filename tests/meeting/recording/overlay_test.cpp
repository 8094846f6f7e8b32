// The meeting overlay's window on the headless application: where it is placed, how a hide fades
// and then hides it unless a show comes in between, and how a resize keeps its right edge.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <cmath>
#include <limits>

#include "meeting/recording/module.hpp"
#include "meeting/recording/overlay.hpp"
#include "support/fake_core.hpp"

namespace fenlo::meeting {
namespace {

using namespace std::chrono_literals;
using desktop::json;
using desktop::Monitor;
using desktop::Position;

TEST(MeetingOverlayPlacement, SavedPositionOnlyWhenItOverlapsAMonitorEnough) {
  // The fallback place is 24 px from the right edge and 40 px from the top: 1920 - 340 - 24 =
  // 1556. The doubled monitor gives the same, since 3840 / 2 = 1920.
  const Monitor plain{0, 0, 1920, 1040, 1};
  const Monitor doubled{0, 0, 3840, 2080, 2};
  const Monitor right_of_it{3840, 0, 2560, 1440, 2};  // logical 1920..3200
  struct Case {
    const char* what;
    desktop::Size overlay;
    std::optional<Position> saved;
    std::vector<Monitor> monitors;
    std::optional<Monitor> current;
    std::optional<Position> placed;
  };
  // How much of the overlay lies on the monitor decides. From 1820 there are 1920 - 1820 = 100 px
  // across and the place is kept; from 1870 only 50, and from y = 990 only 1040 - 990 = 50 down,
  // so both fall back. The 60 x 40 overlay at 1860, 1000 just fits whole, which is enough although
  // it is under 100 px.
  const Case cases[] = {
      {"top right without a saved position", {340, 140}, std::nullopt, {}, plain, Position{1556, 40}},
      {"top right in logical pixels", {340, 140}, std::nullopt, {}, doubled, Position{1556, 40}},
      {"100 px inside the right edge", {340, 140}, Position{1820, 300}, {plain}, plain, Position{1820, 300}},
      {"only 50 px inside", {340, 140}, Position{1870, 300}, {plain}, plain, Position{1556, 40}},
      {"only 50 px above the bottom", {340, 140}, Position{100, 990}, {plain}, plain, Position{1556, 40}},
      {"on a second, scaled monitor", {340, 140}, Position{2000, 100}, {doubled, right_of_it}, doubled,
       Position{2000, 100}},
      {"a small overlay needs only its own size", {60, 40}, Position{1860, 1000}, {plain}, plain, Position{1860, 1000}},
      {"no monitor to fall back to", {340, 140}, Position{5000, 5000}, {plain}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto placed = recording::meeting_overlay_placement(c.overlay, c.saved, c.monitors, c.current);
    // An empty answer is a valid result, so presence is compared before the coordinates are read.
    ASSERT_EQ(placed.has_value(), c.placed.has_value()) << c.what;
    if (placed) {
      EXPECT_DOUBLE_EQ(placed->x, c.placed->x) << c.what;
      EXPECT_DOUBLE_EQ(placed->y, c.placed->y) << c.what;
    }
  }
}

class MeetingOverlayWindow : public ::testing::Test {
 protected:
  // The same size and scale as the plain monitor above, so the default place is again 1556, 40.
  MeetingOverlayWindow() { fake.app->set_window_monitor(Monitor{0, 0, 1920, 1040, 1}); }
  // The cast is unchecked: it holds only as long as FakeCore runs on a FakeClock.
  FakeClock& clock() { return static_cast<FakeClock&>(fake.clock()); }
  recording::MeetingOverlay& overlay() { return *fake.core.recording().overlay(); }
  // Null until a show has built the window, so the tests assert it before its first use.
  std::shared_ptr<desktop::headless::HeadlessWindow> window() { return fake.app->window(recording::kMeetingOverlayLabel); }
  // A running total over all events so far, counting only those that switch the hover off. A test
  // that wants one step's share compares with an earlier count.
  std::size_t hovers() {
    std::size_t n = 0;
    for (const auto& e : fake.app->events()) n += e.event == "meeting-hover" && e.payload == false;
    return n;
  }
  // Moves the fake time first and then runs what is due on this thread, so a delay ends exactly
  // when the test says. With 0 ms it only runs what is already queued.
  void pass(std::chrono::milliseconds time) {
    clock().advance(time);
    fake.app->run_pending();
  }

  test::FakeCore fake;
};

TEST_F(MeetingOverlayWindow, ShowBuildsTheHiddenWindowAndPlacesItTopRight) {
  EXPECT_EQ(*fake.call("show_meeting_overlay"), true);
  fake.app->run_pending();
  ASSERT_TRUE(window());
  const auto& config = window()->config();
  EXPECT_EQ(config.url, "/overlay.html#/meeting-overlay");
  EXPECT_EQ(config.width, 340);
  EXPECT_EQ(config.height, 140);
  // The configuration stays invisible although the window is on screen by now: it is built hidden,
  // placed, and shown last.
  EXPECT_FALSE(config.visible);
  EXPECT_FALSE(config.focus);
  EXPECT_FALSE(config.focusable);
  EXPECT_TRUE(config.always_on_top);
  EXPECT_TRUE(window()->visible());
  EXPECT_EQ(window()->position()->x, 1556);
  EXPECT_EQ(window()->position()->y, 40);
  EXPECT_EQ(hovers(), 1u) << "the hover is reset before a hidden window appears";

  {
    // The block releases the settings lock before the next call, whose answer depends on this
    // setting.
    auto settings = fake.core.settings().lock();
    settings->show_meeting_prompt = false;
  }
  EXPECT_EQ(*fake.call("show_meeting_overlay"), false) << "the prompt is switched off";
}

// The pill comes back where the user dragged it while that monitor is there, and to the top right
// of its own monitor once it is gone.
TEST_F(MeetingOverlayWindow, RecordingPillReturnsToItsSavedPlaceOnTheMonitorsPresent) {
  const desktop::MonitorInfo left{"", {0, 0, 1920, 1080, 1}, {0, 0, 1920, 1040, 1}};
  const desktop::MonitorInfo right{"", {1920, 0, 3840, 2160, 2}, {1920, 0, 3840, 2120, 2}};
  // The saved x of 2400 lies beyond the left monitor's 1920, so only the right one can hold it.
  fake.app->set_monitors({left, right});
  {
    auto settings = fake.core.settings().lock();
    settings->meeting_overlay_position = settings::MeetingOverlayPosition{2400, 300};
  }
  overlay().show_recording_overlay();
  fake.app->run_pending();
  ASSERT_TRUE(window());
  EXPECT_EQ(window()->position()->x, 2400) << "on the second monitor, whose logical width is 1920";
  EXPECT_EQ(window()->position()->y, 300);

  // The settings still say 2400, which no monitor covers any more. The second show must place the
  // window anew although it is already visible: 1920 - 340 - 24 = 1556.
  fake.app->set_monitors({left});
  overlay().show_recording_overlay();
  fake.app->run_pending();
  EXPECT_EQ(window()->position()->x, 1556);
  EXPECT_EQ(window()->position()->y, 40);
}

TEST_F(MeetingOverlayWindow, HideFadesThenHidesUnlessAShowCameBetween) {
  ASSERT_EQ(*fake.call("show_meeting_overlay"), true);
  fake.app->run_pending();
  EXPECT_EQ(*fake.call("hide_meeting_overlay"), nullptr);
  pass(20ms);
  ASSERT_TRUE(fake.call("show_meeting_overlay_in_place"));
  // 20 + 60 = 80 ms after the hide, so its 50 ms have run out and it would have taken the window
  // away had the show not cancelled its effect.
  pass(60ms);
  EXPECT_TRUE(window()->visible()) << "a show within 50 ms of the hide wins";

  ASSERT_TRUE(fake.call("hide_meeting_overlay"));
  // One millisecond short of the delay, then exactly on it: the window goes at 50 ms, not later.
  pass(49ms);
  EXPECT_TRUE(window()->visible());
  // Counted after the fade has begun, so the one event more belongs to the moment of hiding.
  const auto before = hovers();
  pass(1ms);
  EXPECT_FALSE(window()->visible());
  EXPECT_EQ(hovers(), before + 1);
}

TEST_F(MeetingOverlayWindow, AHideFromARuntimeThreadIsQueuedInOrderWithTheShows) {
  // The overlay page is faded and restored by script, so the last script run tells which of the
  // two requests took effect last.
  const std::string fade = "document.documentElement.style.opacity='0'";
  const std::string shown = "document.documentElement.style.opacity=''";
  const auto from_another_thread = [](std::function<void()> ask) {
    // Waiting 4 s, less than the bound of 5 s, tells a call that merely queues its work from one
    // that waits for the main loop: the latter would still be blocked and give false. The future's
    // destructor then waits for the thread, so the captured references outlive its use of them.
    auto asked = std::async(std::launch::async, std::move(ask));
    // The main thread (this one) runs nothing meanwhile; the main loop's answer bound is 5 s.
    return asked.wait_for(4s) == std::future_status::ready;
  };
  ASSERT_EQ(*fake.call("show_meeting_overlay"), true);
  fake.app->run_pending();

  ASSERT_TRUE(from_another_thread([&] { overlay().hide_meeting_overlay(); }));
  // The hide has returned but nothing has run on the main thread yet, so the page is still as the
  // show left it.
  EXPECT_EQ(window()->scripts().back(), shown);
  pass(0ms);
  EXPECT_EQ(window()->scripts().back(), fade);
  pass(50ms);
  EXPECT_FALSE(window()->visible());

  // A show asked for after a hide wins, and a hide asked for after a show, whichever runs first.
  ASSERT_TRUE(from_another_thread([&] { overlay().hide_meeting_overlay(); }));
  ASSERT_TRUE(from_another_thread([&] { overlay().show_meeting_overlay_in_place(); }));
  // Runs both queued requests at one moment. The 100 ms after it are twice the hide's delay, so a
  // hide that had been overtaken would show itself here.
  pass(0ms);
  pass(100ms);
  EXPECT_TRUE(window()->visible());
  EXPECT_EQ(window()->scripts().back(), shown);
  ASSERT_TRUE(from_another_thread([&] { overlay().show_meeting_overlay_in_place(); }));
  ASSERT_TRUE(from_another_thread([&] { overlay().hide_meeting_overlay(); }));
  pass(0ms);
  pass(100ms);
  EXPECT_FALSE(window()->visible());
  EXPECT_EQ(window()->scripts().back(), fade);
}

TEST_F(MeetingOverlayWindow, HideDoesNothingWhileAWarningIsShown) {
  bool warning = true;
  // A second overlay on the same application and settings, because the warning check is given at
  // construction. It reads the local flag by reference, so the test can switch the warning off
  // later.
  recording::MeetingOverlay warned({.app = fake.app,
                         .windows = fake.windows,
                         .settings = fake.core.settings(),
                         .warning_active = [&warning] { return warning; }});
  {
    auto settings = fake.core.settings().lock();
    settings->show_meeting_overlay = false;
  }
  warned.show_meeting_overlay_in_place();
  fake.app->run_pending();
  ASSERT_TRUE(window());
  EXPECT_TRUE(window()->visible()) << "a warning shows the overlay even with the pill switched off";
  warned.hide_meeting_overlay();
  pass(100ms);
  EXPECT_TRUE(window()->visible());
  warning = false;
  // A show request with the pill switched off and no warning ends in a hide, and so needs the
  // fade's delay to pass before the window is gone.
  warned.show_meeting_overlay_in_place();
  pass(100ms);
  EXPECT_FALSE(window()->visible()) << "without a warning the switched-off pill hides";
}

TEST_F(MeetingOverlayWindow, ResizeKeepsTheRightEdgeAndRefusesBadSizes) {
  // Before the first show there is no window, and a resize reports that instead of building one.
  EXPECT_EQ(fake.call("resize_meeting_overlay", json{{"width", 200}, {"height", 100}}).error(),
            "meeting overlay window missing");
  ASSERT_TRUE(fake.call("show_meeting_overlay"));
  fake.app->run_pending();
  // Away from the default place, with the right edge at 1000 + 340 = 1340. At a width of 200 the
  // left edge must then move to 1340 - 200 = 1140.
  ASSERT_TRUE(window()->set_position({1000, 40}));
  const double inf = std::numeric_limits<double>::infinity();
  // Each pair has one bad side, so both width and height must be checked. NaN compares false with
  // everything, so a plain test for "not above zero" written as w <= 0 would let it through.
  for (auto [w, h] : {std::pair{0.0, 100.0}, {200.0, -1.0}, {std::nan(""), 100.0}, {200.0, inf}}) {
    auto refused = overlay().resize_meeting_overlay(w, h);
    ASSERT_FALSE(refused) << w << " x " << h;
    EXPECT_EQ(refused.error(), "Invalid meeting-overlay size");
  }
  EXPECT_EQ(window()->size()->width, 340) << "a refused size changes nothing";
  EXPECT_EQ(*fake.call("resize_meeting_overlay", json{{"width", 200}, {"height", 100}}), nullptr);
  EXPECT_EQ(window()->size()->width, 200);
  EXPECT_EQ(window()->position()->x, 1140) << "the right edge stays at 1340";
}

}  // namespace
}  // namespace fenlo::meeting
