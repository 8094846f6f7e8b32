// Detection in the composition root: the Core built from fake backends starts both loops at
// setup, and a meeting title on the fake desktop reaches the windows as `meeting-detected`.
#include <gtest/gtest.h>

#include <thread>

#include "api/connection.hpp"
#include "detection/module.hpp"
#include "support/fake_core.hpp"

namespace fenlo::detection {
namespace {

using namespace std::chrono_literals;

TEST(DetectionInCore, SetupStartsTheLoopsAndAMeetTitleReachesTheWindows) {
  test::FakeCore fake;
  auto& clock = static_cast<FakeClock&>(fake.clock());
  fake.core.api().set_session_token("signed-in");
  fake.platform.processes[100] = "C:\\Apps\\chrome.exe";
  fake.window_list.set_windows({{.handle = 11, .pid = 100, .title = "Meet - abc-defg-hij - Google Chrome"}});

  ASSERT_TRUE(fake.core.start());
  // Nothing else in the core sleeps on this clock: the two sleepers are the detection loops.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(3s);

  std::optional<desktop::headless::EmittedEvent> detected;
  for (int i = 0; i < 200 && !detected; ++i) {
    for (const auto& e : fake.app->events()) {
      if (e.event == "meeting-detected") detected = e;
    }
    if (!detected) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(detected) << "the detector did not run";
  EXPECT_EQ(detected->target, "*");
  EXPECT_EQ(detected->payload["detectionId"], "https://meet.google.com/abc-defg-hij");
  EXPECT_EQ(detected->payload["platform"], "google_meet");
  EXPECT_GE(fake.consent_store.reads(), 1);  // the monitor and the detector asked the store
  fake.core.stop();
}

}  // namespace
}  // namespace fenlo::detection
