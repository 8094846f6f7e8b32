// Suspend and resume through the fake sleep notifications of the core built from fake backends:
// a suspend stops the running recording and leaves its files readable and marked for upload; a
// wake-up within half an hour with nothing recording tells the interface.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "fakes/fake_auth.hpp"
#include "meeting/recording/module.hpp"
#include "support/fake_core.hpp"

namespace fenlo::meeting {
namespace {

using namespace std::chrono_literals;
using desktop::json;

// Drives the core's sleep handling from the outside: the tests fire Suspend and Resume on the fake
// notifications and read the effects from the capture slot, the store on disk and the events the
// fake app collected. The clock is fake, so blocking work runs on another thread while the test
// thread moves time on. The order matters: start a recording, suspend(), await_stop(), set the
// wall clock, fire Resume, then read interrupted(). The recording's state and the event list live
// in the one fake core, so several recordings in a test share them.
class SuspendResume : public ::testing::Test {
 protected:
  // EXPECT is used because the ASSERT macros return from their function, which a constructor does
  // not allow.
  SuspendResume() {
    fake.core.api().set_api_base_url(me.backend_public_url);
    EXPECT_TRUE(fake.core.start());
    EXPECT_TRUE(fake.sleep_notifications.registered()) << "the setup step registered the handler";
  }
  // The cast is unchecked and holds because this fixture builds the fake core without passing a
  // clock of its own.
  FakeClock& clock() { return static_cast<FakeClock&>(fake.clock()); }
  recording::Module& module() { return fake.core.recording(); }
  // Reading does not empty the event list, so the result covers everything since the fixture was
  // built. An unchanged size after another Resume therefore means nothing new was sent.
  std::vector<json> interrupted() {
    std::vector<json> sent;
    for (const auto& e : fake.app->events()) {
      if (e.event == "meeting-recording-interrupted") sent.push_back(e.payload);
    }
    return sent;
  }
  // The suspend waits on the clock for the pipeline, which runs on it too: move time on until the
  // handler has returned.
  void suspend() {
    std::thread handler([&] { fake.sleep_notifications.fire(platform::PowerEvent::Suspend); });
    std::atomic<bool> returned{false};
    // std::thread has no join with a timeout, so a second thread does the joining and leaves a
    // flag the loop can poll.
    std::thread watcher([&] {
      handler.join();
      returned.store(true);
    });
    // At most 2,000 steps of 20 ms, which is 40 s of fake time; the real millisecond in each step
    // lets the other threads react.
    for (int i = 0; i < 2000 && !returned.load(); ++i) {
      clock().advance(20ms);
      std::this_thread::sleep_for(1ms);
    }
    // Both threads refer to locals of this function, so they must be done before it returns.
    watcher.join();
  }
  // The automatic stop a suspend spawns pauses on the clock too: move time on until it is done.
  void await_stop() {
    // At most 3,000 steps of 100 ms, so the stop has 300 s of fake time to release the recording
    // slot.
    for (int i = 0; i < 3000 && module().slot().is_recording_busy(); ++i) {
      clock().advance(100ms);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(module().slot().is_recording_busy()) << "the automatic stop ended the recording";
  }

  test::FakeCore fake;
  fakes::FakeAccount me;
};

TEST_F(SuspendResume, SuspendWithoutCaptureChangesNothing) {
  suspend();
  fake.sleep_notifications.fire(platform::PowerEvent::Resume);
  EXPECT_TRUE(interrupted().empty());
}

TEST_F(SuspendResume, SuspendStopsTheRecordingAndAWakeUpOffersItAgain) {
  auto started = fake.call("start_meeting_recording", json{{"token", fakes::make_account_token(me)},
                                                           {"title", "Review"},
                                                           {"meetingUrl", "https://meet.example/abc"},
                                                           {"recordSystemAudio", false}});
  ASSERT_TRUE(started) << started.error();
  const std::string id = started->at("session_id").get<std::string>();
  // A shared copy of the flag stays readable even when the stop empties the capture slot.
  std::shared_ptr<std::atomic<bool>> finished;
  {
    // The lock covers just this block; holding it over suspend() could block a handler that needs
    // the slot.
    std::lock_guard lock(module().active_capture().mutex);
    finished = module().active_capture().active->capture_finished;
  }
  suspend();
  EXPECT_TRUE(finished->load()) << "the pipeline finished its file before the handler returned";
  EXPECT_FALSE(module().safeguards().snapshot()) << "the safeguards ended";
  // Real time alone passes here, up to about 2 s: the marker has to appear without the fake clock
  // moving on.
  for (int i = 0; i < 2000 && !module().store().has_automatic_upload_marker(id); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(module().store().has_automatic_upload_marker(id));
  auto meta = module().store().load_recording(id);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_TRUE(std::filesystem::exists(*module().store().recording_session_dir(id) / "mixed.wav"));

  await_stop();
  // Read before the Resume, which takes the pending interruption out.
  auto pending = module().power()->pending_interruption();
  ASSERT_TRUE(pending);
  // Exactly 1,800 s still counts as within the half hour; the next test shows that 1,801 s does
  // not.
  clock().set_wall(pending->suspended_at + 1'800s);
  fake.sleep_notifications.fire(platform::PowerEvent::Resume);
  ASSERT_EQ(interrupted().size(), 1u);
  // Comparing the dumped text fixes the order of the keys too. The fields the start was not given
  // appear as null instead of being left out.
  EXPECT_EQ(interrupted()[0].dump(), R"({"reason":"sleep","session_id":")" + id +
                                         R"(","platform":null,"title":"Review","url":"https://meet.example/abc","calendar_invite_id":null})");
  fake.sleep_notifications.fire(platform::PowerEvent::Resume);
  EXPECT_EQ(interrupted().size(), 1u) << "a resume takes the interruption out";
}

// Covers both reasons for silence in turn: first the wake-up is one second too late, then it is in
// time but another recording is running. Events pile up over the rounds, so the empty list in the
// second round vouches for the first as well.
TEST_F(SuspendResume, LateOrBusyWakeUpsOfferNothing) {
  for (bool late : {true, false}) {
    auto started = fake.call("start_meeting_recording",
                             json{{"token", fakes::make_account_token(me)}, {"recordSystemAudio", false}});
    ASSERT_TRUE(started) << started.error();
    suspend();
    await_stop();
    const auto suspended_at = module().power()->pending_interruption()->suspended_at;
    clock().advance(1s);  // the next recording gets an id of its own
    if (late) {
      clock().set_wall(suspended_at + 1'801s);
    } else {
      auto next = fake.call("start_meeting_recording",
                            json{{"token", fakes::make_account_token(me)}, {"recordSystemAudio", false}});
      ASSERT_TRUE(next) << next.error();
    }
    fake.sleep_notifications.fire(platform::PowerEvent::Resume);
    EXPECT_TRUE(interrupted().empty()) << (late ? "1,801 s later" : "while recording");
    if (!late) {
      // The stop command waits on the fake clock, so it runs on another thread while await_stop()
      // moves time on; called directly, it would wait for a clock nobody advances.
      auto stopped = std::async(std::launch::async, [&] {
        return fake.call("stop_meeting_recording", json{{"sessionId", module().slot().read_recording_session()->session_id}});
      });
      await_stop();
      (void)stopped.get();
    }
    clock().advance(1s);
  }
}

}  // namespace
}  // namespace fenlo::meeting
