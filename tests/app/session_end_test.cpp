// The save at the end of the user's session, with the system played by the fake session-end
// source and the recording scripted (quit_rig.hpp).
#include <gtest/gtest.h>

#include "app/quit_rig.hpp"
#include "support/fake_core.hpp"
#include "support/log_capture.hpp"

namespace fenlo::app {
namespace {

using test::QuitRig;
using test::StopScript;

// The log is a member before the rig, so it captures from before the watcher starts until after
// the rig has shut its runtime down.
class SessionEndTest : public ::testing::Test {
 protected:
  SessionEndTest() { rig.watcher.start_session_watcher(); }

  // The page of `main` acknowledges and completes the first request it has not answered yet.
  bool answer_next_request(bool ready) {
    // Requests are taken by position in the event list, not by id. With one request answered, the
    // call waits until a second one has been emitted and takes ids[1]. Polling also runs the main
    // thread's queue, so work posted there gets through while the test waits.
    std::optional<std::uint64_t> id;
    if (!rig.pump_until([&] {
          auto ids = rig.requested();
          if (ids.size() > answered_) id = ids[answered_];
          return id.has_value();
        })) {
      return false;
    }
    // Counted before the answer is sent, so a refused answer is not tried again by the next call.
    // The completion is sent only if the acknowledgement was accepted.
    ++answered_;
    return rig.acknowledge(*id) && rig.complete(*id, ready);
  }

  test::LogCapture log;  // every target: the watcher's line has its own
  QuitRig rig;
  std::size_t answered_ = 0;
};

// The fake clock is never advanced here, so the query can return only because the save signals its
// end. The flag belongs to the session end since no user quit had set it before.
TEST_F(SessionEndTest, WithNothingRecordingTheSessionMayEndAsSoonAsTheNotesAreSaved) {
  ASSERT_TRUE(rig.source.started());
  rig.source.begin_query();
  ASSERT_TRUE(answer_next_request(true));
  ASSERT_TRUE(rig.source.wait_query_returned()) << "the query returns on the save's signal, no time passing";
  EXPECT_TRUE(rig.watcher.system_quit_started());
  EXPECT_TRUE(rig.flow.quit_in_progress().load());
  EXPECT_TRUE(rig.watcher.system_quit_owns_quit_flag());
  EXPECT_EQ(rig.watcher.system_quit_request_id(), 1u);
  EXPECT_FALSE(log.contains("warning ")) << log.text();
  EXPECT_TRUE(log.contains("info [quit] system logout, restart or shutdown; saving before quitting"));
  EXPECT_FALSE(rig.app->exit_code()) << "the system ends the process, not the save";
}

TEST_F(SessionEndTest, ASlowStopGetsElevenSecondsAndTheHandshakeFitsInTheHold) {
  rig.set_session(QuitRecordingView{"s1", true});
  rig.set_lock_free(false);
  rig.script_stop("s1", StopScript::Hangs);
  rig.source.begin_query();
  // The scripted stop is listed before it starts to hang. The mark for the automatic upload is
  // then checked without a further wait, so it has to be made before the stop is called.
  ASSERT_TRUE(rig.pump_until([&] { return rig.stops().size() == 1; }));
  EXPECT_EQ(rig.marked(), std::vector<std::string>{"s1"});
  // The query's 20 s hold and the recording's wait.
  ASSERT_TRUE(rig.clock.wait_for_sleepers(2, std::chrono::seconds(30)));
  // Both waits have to be registered before the clock moves, or one that starts later would count
  // from the new time and never end. These 11 s use up the recording's wait and leave 9 s of the
  // 20 s hold, and the handshake is then answered without more time passing.
  rig.clock.advance(std::chrono::seconds(11));
  ASSERT_TRUE(answer_next_request(true));
  ASSERT_TRUE(rig.source.wait_query_returned());
  EXPECT_TRUE(log.contains("warning [quit] recording was not finalized within 11s"));
  EXPECT_FALSE(log.contains("save did not finish")) << "done 9 s before the hold ends";
  EXPECT_FALSE(log.contains("notes were not confirmed"));
}

// Worst case for both waits: the stop hangs and the page never answers. The recording takes 11 s
// and the acknowledgement 2 s, one after the other, and the query still has to return with a
// warning before the hold is over.
TEST_F(SessionEndTest, ASilentPageStillLetsTheSessionEndInsideTheHold) {
  rig.set_session(QuitRecordingView{"s1", true});
  rig.set_lock_free(false);
  rig.script_stop("s1", StopScript::Hangs);
  rig.source.begin_query();
  ASSERT_TRUE(rig.pump_until([&] { return rig.stops().size() == 1; }));
  ASSERT_TRUE(rig.clock.wait_for_sleepers(2, std::chrono::seconds(30)));
  rig.clock.advance(std::chrono::seconds(11));
  // The page stays silent: the hold and the acknowledgement's 2 s wait.
  ASSERT_TRUE(rig.pump_until([&] { return !rig.requested().empty(); }));
  ASSERT_TRUE(rig.clock.wait_for_sleepers(2, std::chrono::seconds(30)));
  // Only the acknowledgement's wait ends here. The completion is never waited for, which is why
  // the log says acknowledged=false.
  rig.clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(rig.source.wait_query_returned()) << "13 s into the 20 s hold";
  EXPECT_TRUE(log.contains("warning [quit] notes were not confirmed saved before the system quit"));
  EXPECT_TRUE(log.contains("acknowledged=false"));
  EXPECT_FALSE(log.contains("save did not finish"));
}

// Ownership decides who may clear the flag: the session end found it already set, so its cancel
// resets only its own started state. The notes are still saved through a handshake of its own.
TEST_F(SessionEndTest, DuringAUserQuitTheFlagIsNotOwnedAndACancelLeavesItSet) {
  rig.flow.quit_in_progress().store(true);  // the user's quit waits for the main window
  rig.source.begin_query();
  ASSERT_TRUE(answer_next_request(true));
  ASSERT_TRUE(rig.source.wait_query_returned());
  EXPECT_FALSE(rig.watcher.system_quit_owns_quit_flag());
  rig.source.cancel();
  EXPECT_TRUE(rig.flow.quit_in_progress().load()) << "the user's quit still holds it";
  EXPECT_FALSE(rig.watcher.system_quit_started());
}

TEST_F(SessionEndTest, ACancelledEndTellsThePagesWithTheLatestSessionEndIdAndRunsOn) {
  // Before any session-end handshake ended, the id is 0.
  rig.source.begin_query();
  // The cancel has to arrive while the first request is open, so that no session-end handshake has
  // ended and the event carries 0.
  ASSERT_TRUE(rig.pump_until([&] { return !rig.requested().empty(); }));
  rig.source.cancel();
  EXPECT_EQ(rig.cancelled(), std::vector<std::uint64_t>{0});
  EXPECT_FALSE(rig.flow.quit_in_progress().load()) << "the session end had set it";
  // The cancel does not abort the save under way: its request can still be answered, and the query
  // returns after that.
  ASSERT_TRUE(answer_next_request(true));
  ASSERT_TRUE(rig.source.wait_query_returned());

  // A later end starts a fresh save; its cancel names its handshake's id.
  rig.source.begin_query();
  ASSERT_TRUE(answer_next_request(true));
  ASSERT_TRUE(rig.source.wait_query_returned());
  rig.source.cancel();
  // The second save's request has id 2, and its handshake has ended by the time of the cancel, so
  // that id is sent instead of 0.
  EXPECT_EQ(rig.cancelled(), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_TRUE(log.contains("info [quit] logout, restart or shutdown was cancelled; Fenlo keeps running"));
  EXPECT_FALSE(rig.flow.quit_in_progress().load());
}

TEST(SessionWatcher, StartsOnceAtReadyAndAFailedWatchIsLoggedNotFatal) {
  test::LogCapture log{"fenlo_lib::app_quit"};
  test::FakeCore fake;
  fake.session_end.fail_start("no thread");
  fake.core.start_session_watcher();
  EXPECT_FALSE(fake.session_end.started());
  EXPECT_TRUE(log.contains("error [quit] could not watch for logout, restart or shutdown: no thread"));
  fake.core.start_session_watcher();
  EXPECT_FALSE(fake.session_end.started()) << "once per process";

  // The failed start leaves nothing behind that would keep another core in the same process from
  // starting its own watch.
  test::FakeCore second;
  second.core.start_session_watcher();
  EXPECT_TRUE(second.session_end.started());
}

}  // namespace
}  // namespace fenlo::app
