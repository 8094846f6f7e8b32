// The start of a meeting recording on the core built from fake backends: its guards in their
// order, and a local recording that runs until its capture is told to stop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "dictation/app.hpp"
#include "dictation/module.hpp"
#include "fakes/fake_auth.hpp"
#include "meeting/module.hpp"
#include "meeting/recording/module.hpp"
#include "support/fake_core.hpp"

namespace fenlo::meeting {
namespace {

using namespace std::chrono_literals;
using desktop::json;

// Sends start commands to a fake core and checks which guard answers, then follows one accepted
// recording to the end of its pipeline. Refusals are provoked by setting up the blocking state
// first: a reserved restart, an account change, a bad token or a held operation lock. After a
// refusal no session may remain in the slot and the permit must be free again. The accepted start
// is checked through its answer, its event and the other features that look at the slot.
class RecordingStart : public ::testing::Test {
 protected:
  // Matches the server named in the account's token, which the start compares with the core's.
  RecordingStart() { fake.core.api().set_api_base_url(me.backend_public_url); }
  recording::Module& module() { return fake.core.recording(); }
  FakeClock& clock() { return static_cast<FakeClock&>(fake.clock()); }

  test::FakeCore fake;
  fakes::FakeAccount me;
};

TEST_F(RecordingStart, GuardsRefuseInTheirOrder) {
  fakes::FakeAccount elsewhere;
  elsewhere.backend_public_url = "https://other.fake.test";
  const json signed_in{{"token", fakes::make_account_token(me)}};

  // Both blocks are in force for the first call, so its answer shows which guard comes first.
  // Lifting the restart then uncovers the account change.
  fake.windows.account_change_owner.set("main");
  ASSERT_TRUE(fake.core.dictation_module().restart().try_reserve_restart());
  EXPECT_EQ(fake.call("start_meeting_recording", signed_in).error(), "restart-pending") << "the restart check first";
  fake.core.dictation_module().restart().release_reservation();
  EXPECT_EQ(fake.call("start_meeting_recording", signed_in).error(), "account change in progress");
  // Clearing works for the owner named when it was set, so a true result also shows that the
  // refused starts left it in place.
  ASSERT_TRUE(fake.windows.account_change_owner.clear_if("main"));

  EXPECT_EQ(fake.call("start_meeting_recording", json::object()).error(), "not signed in");
  EXPECT_EQ(fake.call("start_meeting_recording", json{{"token", "x.y.z"}}).error(), "invalid account token");
  // The token is well formed but names another server than the core does, which gets its own
  // answer and not the one for an invalid token.
  EXPECT_EQ(fake.call("start_meeting_recording", json{{"token", fakes::make_account_token(elsewhere)}}).error(),
            "account server is changing; try starting the recording again");
  // None of these is a signed 64-bit integer: 1.5 has a fraction, 1e3 is parsed as a
  // floating-point number although its value is whole, and 9223372036854775808 is 2^63, one above
  // the largest.
  for (const auto& bad : {json::parse("1.5"), json::parse("1e3"), json::parse("9223372036854775808")}) {
    auto refused = fake.call("start_meeting_recording", json{{"token", fakes::make_account_token(me)}, {"calendarEndMs", bad}});
    ASSERT_FALSE(refused) << bad.dump();
    EXPECT_NE(refused.error().find("calendarEndMs"), std::string::npos) << refused.error();
  }
  EXPECT_FALSE(module().slot().read_recording_session()) << "no session was begun";
  EXPECT_TRUE(module().slot().operation_lock().probe()) << "every refusal gave the permit back";
}

TEST_F(RecordingStart, WaitsForTheOperationLockAtMostTwentySeconds) {
  // Held to the end of the test, so the start has no way to get the lock and must run into its
  // deadline.
  auto stop = module().slot().operation_lock().try_acquire();
  ASSERT_TRUE(stop);
  // The call below blocks the test thread, so another thread has to move the clock.
  std::thread advance([&] {
    // The start's deadline sleeps on the blocking pool in virtual time.
    ASSERT_TRUE(clock().wait_for_sleepers(1));
    clock().advance(20s);
  });
  EXPECT_EQ(fake.call("start_meeting_recording", json{{"token", fakes::make_account_token(me)}}).error(),
            "a meeting recording is starting or stopping");
  advance.join();
}

TEST_F(RecordingStart, LocalRecordingRunsUntilItsCaptureStops) {
  auto started = fake.call("start_meeting_recording",
                           json{{"token", fakes::make_account_token(me)}, {"title", "Standup"}, {"recordSystemAudio", false}});
  ASSERT_TRUE(started) << started.error();
  const std::string id = started->at("session_id").get<std::string>();
  // A local recording has no meeting on the server, hence the null.
  EXPECT_EQ(started->dump(), json({{"session_id", id}, {"meeting_id", nullptr}}).dump());
  EXPECT_EQ(*fake.call("is_meeting_recording"), true);
  EXPECT_TRUE(fake.core.meeting().detection_recording_active());
  EXPECT_TRUE(fake.core.meeting().meeting_prompt_dismissed());

  const auto& events = fake.app->events();
  auto event = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.event == "meeting-recording-started"; });
  ASSERT_NE(event, events.end());
  EXPECT_EQ(event->payload.dump(),
            json({{"platform", "adhoc"}, {"title", "Standup"}, {"session_id", id}, {"meetingUrl", nullptr},
                  {"calendarInviteId", nullptr}})
                .dump());

  // This is the answer for an active session, not the one for a held lock: the first start gave
  // its permit back once it was running.
  EXPECT_EQ(fake.call("start_meeting_recording", json{{"token", fakes::make_account_token(me)}}).error(),
            "a recording session is already active");

  ASSERT_NE(fake.core.dictation(), nullptr);
  auto press = fake.core.dictation()->controller().start_dictation();
  ASSERT_FALSE(press);
  EXPECT_EQ(press.error(), "a meeting recording is already active") << "the dictation's meeting guard sees the slot";

  // The stop's first step, then the pipeline winds down on its own.
  std::shared_ptr<PipelineOutcome> outcome;
  {
    // The outcome is copied out under the mutex, so the loop below can poll it without holding the
    // lock and it stays alive even if the record goes away.
    auto& slot = module().active_capture();
    std::lock_guard lock(slot.mutex);
    ASSERT_TRUE(slot.active);
    slot.active->capture_stop_flag->store(true);
    outcome = slot.active->pipeline.outcome;
  }
  // The pipeline sleeps on the fake clock, so it needs the clock moved to notice the flag. The 400
  // rounds allow 20 s of virtual time, with 5 ms of real time in each for its threads to run.
  for (int i = 0; i < 400 && !outcome->ended_normally; ++i) {
    clock().advance(50ms);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(outcome->ended_normally);
  auto dir = module().store().recording_session_dir(id);
  EXPECT_TRUE(std::filesystem::exists(*dir / "meta.json"));
  EXPECT_TRUE(std::filesystem::exists(*dir / "mixed.wav"));
}

}  // namespace
}  // namespace fenlo::meeting
