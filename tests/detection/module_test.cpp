// The detection module's loops on a fake clock: started once, cycling on their intervals,
// publishing what other parts read, and saying so in the log when a loop cannot start.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"
#include "detection/module.hpp"
#include "platform/fake/fake_consent_store.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/fake/fake_window_list.hpp"

namespace fenlo::detection {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The module's loops run on threads of their own while the fake clock decides when they cycle.
// They report through the callbacks in peers(), so events and overlays are touched only under the
// mutex while a module is running. Each test declares its Module locally, so it is gone before the
// members its peers refer to.
struct ModuleFixture : ::testing::Test {
  FakeClock clock;
  platform::fake::FakePlatform os;
  platform::fake::FakeWindowList windows;
  platform::fake::FakeConsentStore consent;
  platform::Applications applications{os};
  std::atomic<bool> prompt_flag{false};

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, json>> events;
  int overlays = 0;

  Peers peers() {
    Peers p{windows, consent, &applications, clock, prompt_flag};
    p.own_pid = 4242;
    p.has_session_token = [] { return true; };
    p.emit_to_all = [this](std::string_view event, const json& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(event), payload);
      changed.notify_all();
    };
    // Does not notify: wait_for_event() looks only at events, so the overlay count should be read
    // once the cycle has ended.
    p.show_meeting_overlay = [this] {
      std::lock_guard lock(mutex);
      ++overlays;
    };
    return p;
  }

  bool wait_for_event(std::string_view name) {
    std::unique_lock lock(mutex);
    // The five seconds are real time, not the fake clock's. The predicate is checked before
    // waiting, so an event that came earlier is found too, and a timeout returns false.
    return changed.wait_for(lock, 5s, [&] {
      return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.first == name; });
    });
  }
};

TEST_F(ModuleFixture, LoopsAnnounceAMeetTitleAndPublishTheDetection) {
  // Process 100 owns the first window, and its path matches the consent entry below, so the
  // detector and the microphone monitor both arrive at the id "chrome".
  os.processes = {{100, "C:\\Apps\\chrome.exe"}};
  windows.set_windows({{.handle = 11, .pid = 100, .title = "Meet - abc-defg-hij - Google Chrome"},
                       {.handle = 12, .pid = 4242, .title = "Meet - own-wind-owx"}});
  ASSERT_TRUE(consent.set_snapshot(R"({"nonPackaged": [{"name": "C:#Apps#chrome.exe", "LastUsedTimeStart": 1, "LastUsedTimeStop": 0}]})"));
  Module module(peers());
  module.start();
  module.start();  // a second start changes nothing
  // One sleeper per loop. Advancing sooner could move the time before a loop has begun its wait,
  // and that loop would then sleep through the step.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  EXPECT_EQ(windows.listings(), 0);  // the first cycle waits its interval too

  clock.advance(3s);
  ASSERT_TRUE(wait_for_event("meeting-detected"));
  ASSERT_TRUE(clock.wait_for_sleepers(2));  // both cycles are over
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(events.size(), 1u);  // the own process's window is never a meeting
    EXPECT_EQ(events[0].second, (json{{"detectionId", "https://meet.google.com/abc-defg-hij"},
                                      {"platform", "google_meet"},
                                      {"title", "Meet - abc-defg-hij"},
                                      {"url", "https://meet.google.com/abc-defg-hij"}}));
    EXPECT_EQ(overlays, 1);
  }
  EXPECT_TRUE(module.meeting_detected());
  EXPECT_EQ(module.detected_app_ids(), std::vector<std::string>{"chrome"});
  // The id alone is enough here because a single window carries this meeting.
  EXPECT_EQ(module.find_detection_app("https://meet.google.com/abc-defg-hij", std::nullopt, std::nullopt),
            (apps::MeetingApplication{"chrome", "chrome"}));
  EXPECT_TRUE(module.is_microphone_in_use());
  EXPECT_EQ(module.get_microphone_use_by_app({"chrome", ""}), MicUseState::InUse);
  module.stop();
}

TEST_F(ModuleFixture, FindDetectionAppWantsExactlyOneWindow) {
  os.processes = {{100, "C:\\Apps\\chrome.exe"}};
  // Both windows belong to the same process and so to the same application, yet the lookup still
  // refuses: it counts windows, not applications.
  windows.set_windows({{.handle = 11, .pid = 100, .title = "Meet - abc-defg-hij"},
                       {.handle = 12, .pid = 100, .title = "Meet - abc-defg-hij"}});
  Module module(peers());
  // Only the detector loop is started, so the waits below expect one sleeper instead of two.
  module.start_meeting_detector();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(3s);
  ASSERT_TRUE(wait_for_event("meeting-detected"));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(module.find_detection_app("https://meet.google.com/abc-defg-hij", std::nullopt, std::nullopt), std::nullopt);
  // The title is as ambiguous as the id, so looking up by it gives no answer either.
  EXPECT_EQ(module.find_detection_app(std::nullopt, "Meet - abc-defg-hij", std::nullopt), std::nullopt);
  module.stop();
}

TEST_F(ModuleFixture, LogsALoopThatCannotStartAndNeverRetriesIt) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  // Log sinks are shared by the whole process, so they are swapped back out before the checks
  // below.
  logging::set_sinks({sink});
  auto p = peers();
  int spawns = 0;
  // Throws what std::thread throws when the system has no thread to give. The counter is captured
  // by reference and must outlive the module.
  p.spawn_thread = [&spawns](std::string, std::function<void(std::stop_token)>) -> NamedThread {
    ++spawns;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  {
    // The inner block destroys the module while the sink is still in place, so lines logged during
    // its teardown are captured as well.
    Module module(std::move(p));
    module.start();
    module.start();
  }
  logging::set_sinks({});
  // Two starts with two loops each would make four attempts if a failed loop were tried again.
  EXPECT_EQ(spawns, 2);  // each loop tried once
  auto lines = sink->last_formatted();
  // The level is matched as text, so the message and the word "error" must stand in the same
  // formatted line.
  auto logged = [&](std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos && l.find("error") != std::string::npos;
    });
  };
  EXPECT_TRUE(logged("[meeting-detector] could not start the detector thread"));
  EXPECT_TRUE(logged("[mic-monitor] could not start the microphone monitor thread"));
}

}  // namespace
}  // namespace fenlo::detection
