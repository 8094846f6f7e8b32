// Quitting while a dictation's context capture still reads the focused application. A tap or a
// cancel stops waiting for that thread, but it goes on reading the dictation's records and the
// platform until it ends, so the core's teardown must not free them under it.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "dictation/app.hpp"
#include "support/fake_core.hpp"
#include "support/waits.hpp"

namespace fenlo::dictation {
namespace {

using namespace std::chrono_literals;

// An accessibility layer slow to answer: the capture thread is still inside it when the app quits.
struct SlowAutomation final : platform::FocusedTextAutomation {
  std::atomic<bool> opened{false};
  std::atomic<bool> answered{false};
  std::unique_ptr<platform::FocusedTextSession> open() override {
    opened = true;
    std::this_thread::sleep_for(300ms);
    answered = true;
    return nullptr;
  }
};

TEST(QuitDuringCapture, TeardownWaitsForACaptureLeftByATapOrACancel) {
  for (const bool tap : {true, false}) {
    SCOPED_TRACE(tap ? "tap" : "cancel");
    SlowAutomation automation;
    auto fake = std::make_unique<test::FakeCore>(
        test::FakeCoreOptions{.clock = std::make_shared<SystemClock>(), .focused_text = &automation});
    auto mic = std::make_shared<platform::fake::AudioDevice>("Mic");
    fake->audio_host->set_input_devices({mic});
    fake->audio_host->set_default_input(mic);
    fake->app->run(nullptr);
    auto& controller = fake->core.dictation()->controller();

    ASSERT_TRUE(controller.start_dictation());
    ASSERT_TRUE(test::eventually([&] { return automation.opened.load(); }));
    if (tap) {
      auto released = boost::asio::co_spawn(fake->core.runtime().executor(), controller.stop_dictation(),
                                            boost::asio::use_future);
      ASSERT_EQ(released.wait_for(10s), std::future_status::ready);
      (void)released.get();
    } else {
      controller.cancel_dictation();
    }
    EXPECT_FALSE(automation.answered.load());  // the capture outlived its dictation

    fake->core.stop();
    fake.reset();
    // The reading ended before the records it reports to were freed.
    const bool waited_for = automation.answered.load();
    EXPECT_TRUE(waited_for);
    if (!waited_for) {
      // A thread left running reads the freed records right after its reading: let a sanitizer see it.
      (void)test::eventually([&] { return automation.answered.load(); });
      std::this_thread::sleep_for(100ms);
    }
  }
}

}  // namespace
}  // namespace fenlo::dictation
