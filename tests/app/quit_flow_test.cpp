// The quit flow from the confirmation to the exit, with the recording, the handshake, the
// reservation and the install scripted (quit_rig.hpp), and through the real core's commands.
#include <gtest/gtest.h>

#include "app/quit_module.hpp"
#include "app/quit_rig.hpp"
#include "support/fake_core.hpp"
#include "support/log_capture.hpp"

namespace fenlo::app {
namespace {

using desktop::headless::ShownDialog;
using test::QuitRig;
using test::StopScript;

enum class Page { Ready, NotReady, Silent };

struct FlowCase {
  const char* name;
  bool recording;
  StopScript stop;
  Page page;
  std::vector<bool> answers;  // the confirmation's, then the later dialogs'
  bool reservation_refused;
  std::optional<std::string> install_error;
  // What is shown after the confirmation: kind, title, text, confirming label.
  std::vector<ShownDialog> dialogs;
  bool exits;
  int cancelled;  // app-quit-cancelled events
  const char* log_line;
};

const ShownDialog kSlow{"warning", "Quit?", "slow", "Quit anyway", "Cancel"};
const ShownDialog kFailed{"error", "Quit app", "failed", "", ""};
const ShownDialog kUnsaved{"warning", "Quit?", "unsaved", "Quit anyway", "Cancel"};
const ShownDialog kNotResponding{"warning", "Quit?", "not responding", "Quit anyway", "Cancel"};

void PrintTo(const FlowCase& c, std::ostream* out) { *out << c.name; }

class QuitFlowTest : public ::testing::TestWithParam<FlowCase> {};

TEST_P(QuitFlowTest, RunsFromTheConfirmationToTheExitOrGivesUp) {
  const FlowCase& c = GetParam();
  test::LogCapture log{"fenlo_lib::app_quit"};
  QuitRig rig;
  if (c.recording) {
    rig.set_session(QuitRecordingView{"s1", true});
    rig.set_lock_free(false);
    rig.script_stop("s1", c.stop);
  }
  if (c.reservation_refused) rig.refuse_reservation();
  if (c.install_error) rig.fail_install(*c.install_error);
  rig.app->queue_confirm_answers(c.answers);

  rig.flow.confirm_quit();
  const auto flow_ended = [&] { return rig.app->exit_code() || !rig.flow.quit_in_progress().load(); };
  bool answered = false;
  bool advanced_for_stop = false;
  bool advanced_for_page = false;
  ASSERT_TRUE(rig.pump_until([&] {
    // Time moves only where a wait must run out, once the one waiting timer sleeps.
    if (c.recording && c.stop == StopScript::Hangs && !advanced_for_stop && rig.stops().size() == 1 &&
        rig.clock.sleepers() == 1) {
      advanced_for_stop = true;
      rig.clock.advance(kUserQuit.recording_wait);
    }
    if (auto ids = rig.requested(); !ids.empty() && !answered) {
      if (c.page == Page::Silent) {
        if (!advanced_for_page && rig.clock.sleepers() == 1) {  // the acknowledgement's wait
          advanced_for_page = true;
          rig.clock.advance(kUserQuit.acknowledge_timeout);
        }
      } else {
        answered = true;
        EXPECT_TRUE(rig.acknowledge(ids[0]));
        EXPECT_TRUE(rig.complete(ids[0], c.page == Page::Ready));
      }
    }
    return flow_ended();
  })) << "the flow neither exited nor gave up";
  // A dialog's answer arrives through the main thread after the flow moved on: let it settle.
  ASSERT_TRUE(rig.pump_until([&] { return rig.app->exit_code() || !rig.flow.quit_in_progress().load(); }));

  auto shown = rig.app->dialogs_shown();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0], (ShownDialog{"warning", "Quit?", "confirm", "Quit", "Cancel"}));
  EXPECT_EQ(std::vector<ShownDialog>(shown.begin() + 1, shown.end()), c.dialogs);
  EXPECT_EQ(rig.app->exit_code(), c.exits ? std::optional<int>(0) : std::nullopt);
  EXPECT_EQ(rig.flow.quit_in_progress().load(), c.exits) << "kept until the process ends, cleared on giving up";
  EXPECT_EQ(static_cast<int>(rig.cancelled().size()), c.cancelled);
  if (c.recording) {
    EXPECT_EQ(rig.marked(), std::vector<std::string>{"s1"}) << "marked before it is stopped";
    EXPECT_EQ(rig.stops(), std::vector<std::string>{"s1"});
  } else {
    EXPECT_TRUE(rig.marked().empty());
    EXPECT_TRUE(rig.stops().empty());
  }
  const bool recording_ended_the_quit =
      c.recording && (c.stop == StopScript::Fails || c.stop == StopScript::Throws ||
                      (c.stop == StopScript::Hangs && !c.answers.at(1)));
  const bool handshake_ran = c.answers.at(0) && !recording_ended_the_quit;
  EXPECT_EQ(rig.requested().size(), handshake_ran ? 1u : 0u);
  EXPECT_EQ(rig.installs(), c.exits && !c.reservation_refused ? 1 : 0);
  if (c.log_line) EXPECT_TRUE(log.contains(c.log_line)) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuitFlowTest,
    ::testing::Values(
        FlowCase{"NothingRecordingPageReady", false, StopScript::Succeeds, Page::Ready, {true}, false, {}, {}, true, 0, nullptr},
        FlowCase{"RecordingFinishedPageReady", true, StopScript::Succeeds, Page::Ready, {true}, false, {}, {}, true, 0, nullptr},
        FlowCase{"SlowStopQuitAnyway", true, StopScript::Hangs, Page::Ready, {true, true}, false, {}, {kSlow}, true, 0,
                 "warning [quit] recording was not finalized within 60s"},
        FlowCase{"SlowStopCancel", true, StopScript::Hangs, Page::Ready, {true, false}, false, {}, {kSlow}, false, 0, nullptr},
        FlowCase{"StopFailed", true, StopScript::Fails, Page::Ready, {true}, false, {}, {kFailed}, false, 0,
                 "error [quit] recording could not be finalized: recording could not be saved or synced"},
        FlowCase{"StopTaskFailed", true, StopScript::Throws, Page::Ready, {true}, false, {}, {kFailed}, false, 0,
                 "error [quit] recording stop task failed: boom"},
        FlowCase{"NotesUnsavedQuitAnyway", false, StopScript::Succeeds, Page::NotReady, {true, true}, false, {},
                 {kUnsaved}, true, 1, nullptr},
        FlowCase{"NotesUnsavedCancel", false, StopScript::Succeeds, Page::NotReady, {true, false}, false, {},
                 {kUnsaved}, false, 2, nullptr},
        FlowCase{"NoAnswerQuitAnyway", false, StopScript::Succeeds, Page::Silent, {true, true}, false, {},
                 {kNotResponding}, true, 1, "acknowledged=false"},
        FlowCase{"NoAnswerCancel", false, StopScript::Succeeds, Page::Silent, {true, false}, false, {},
                 {kNotResponding}, false, 2, nullptr},
        FlowCase{"ReservationRefusedSkipsTheInstall", false, StopScript::Succeeds, Page::Ready, {true}, true, {}, {},
                 true, 0, nullptr},
        FlowCase{"InstallErrorIsLoggedAndTheQuitGoesOn", false, StopScript::Succeeds, Page::Ready, {true}, false,
                 "signature mismatch", {}, true, 0, "error [quit] update could not be installed: signature mismatch"},
        FlowCase{"ConfirmationRefused", false, StopScript::Succeeds, Page::Ready, {false}, false, {}, {}, false, 0,
                 nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuitFlow, ASecondQuitWhileTheConfirmationIsOpenIsIgnored) {
  QuitRig rig;
  rig.app->queue_confirm_answers({false});
  rig.flow.confirm_quit();
  rig.flow.confirm_quit();  // its answer waits on the main thread: the dialog is still open
  EXPECT_EQ(rig.app->dialogs_shown().size(), 1u);
  ASSERT_TRUE(rig.pump_until([&] { return !rig.flow.quit_in_progress().load(); }));
  rig.flow.confirm_quit();
  EXPECT_EQ(rig.app->dialogs_shown().size(), 2u) << "after a refusal the next Quit asks again";
}

// A quit that meets a start: the copied session had finished, a start holds the lock, and the
// stop answers that the session has changed. Once the start is through its recording is stopped
// as well, and the quit goes on.
TEST(QuitFlow, AStartHoldingTheLockHasItsNewRecordingStoppedToo) {
  QuitRig rig;
  rig.set_session(QuitRecordingView{"s1", false});
  rig.set_lock_free(false);
  rig.script_stop("s1", StopScript::SessionChanged);
  rig.on_lock_wait(QuitRecordingView{"s2", true});
  auto outcome = rig.run(rig.flow.finish_recording_for_quit(kUserQuit.recording_wait));
  ASSERT_TRUE(rig.pump_until_ready(outcome));
  EXPECT_EQ(outcome.get(), RecordingFinishOutcome::Finished);
  EXPECT_EQ(rig.marked(), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(rig.stops(), (std::vector<std::string>{"s1", "s2"}));
}

TEST(QuitFlow, ASessionChangedWithNothingRecordingAfterTheStartIsFinished) {
  QuitRig rig;
  rig.set_session(QuitRecordingView{"s1", false});
  rig.set_lock_free(false);
  rig.script_stop("s1", StopScript::SessionChanged);
  rig.on_lock_wait(QuitRecordingView{"s1", false});  // the start failed: nothing new records
  auto outcome = rig.run(rig.flow.finish_recording_for_quit(kUserQuit.recording_wait));
  ASSERT_TRUE(rig.pump_until_ready(outcome));
  EXPECT_EQ(outcome.get(), RecordingFinishOutcome::Finished);
  EXPECT_EQ(rig.stops(), std::vector<std::string>{"s1"});
}

// The session already stopped while a stop still holds the lock: it is marked and its stop run
// again, which waits for the running one; the quit waits for it within the limit.
TEST(QuitFlow, AStopHoldingTheLockIsMarkedAndWaitedFor) {
  QuitRig rig;
  rig.set_session(QuitRecordingView{"s1", false});
  rig.set_lock_free(false);
  rig.script_stop("s1", StopScript::Hangs);
  auto outcome = rig.run(rig.flow.finish_recording_for_quit(kUserQuit.recording_wait));
  ASSERT_TRUE(rig.pump_until([&] { return rig.stops().size() == 1; }));
  EXPECT_EQ(rig.marked(), std::vector<std::string>{"s1"}) << "marked before the stop runs";
  // Half the limit passes (whether or not the quit's wait has begun yet, it cannot run out).
  rig.clock.advance(kUserQuit.recording_wait / 2);
  EXPECT_NE(outcome.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  rig.release_hanging_stops();
  ASSERT_TRUE(rig.pump_until_ready(outcome));
  EXPECT_EQ(outcome.get(), RecordingFinishOutcome::Finished);
}

TEST(QuitFlow, NothingRunningIsFinishedWithoutTouchingTheRecording) {
  for (bool has_session : {false, true}) {
    QuitRig rig;
    if (has_session) rig.set_session(QuitRecordingView{"s1", false});
    auto outcome = rig.run(rig.flow.finish_recording_for_quit(kUserQuit.recording_wait));
    ASSERT_TRUE(rig.pump_until_ready(outcome));
    EXPECT_EQ(outcome.get(), RecordingFinishOutcome::Finished);
    EXPECT_TRUE(rig.marked().empty());
  }
}

// Through the real core: `quit_app` and the tray's Quit item open the same native confirmation;
// with the page answering the handshake the process exits with 0.
TEST(QuitCommands, QuitAppConfirmsShakesHandsAndExits) {
  test::FakeCore fake;
  (void)fake.app->create_window({.label = "main", .url = "/"});
  fake.app->queue_confirm_answers({true});
  ASSERT_EQ(*fake.call("quit_app"), nullptr) << "answers at once";
  auto& quit = fake.core.quit();
  std::optional<std::uint64_t> id;
  ASSERT_TRUE(test::eventually([&] {
    fake.app->run_pending();
    id = quit.handshake().pending_request();
    return id.has_value();
  }));
  EXPECT_EQ(*fake.call("acknowledge_app_quit", {{"requestId", *id}}), nullptr);
  EXPECT_EQ(*fake.call("complete_app_quit", {{"requestId", *id}, {"ready", true}}), nullptr);
  ASSERT_TRUE(test::eventually([&] { return fake.app->exit_code().has_value(); }));
  EXPECT_EQ(fake.app->exit_code(), 0);
  auto shown = fake.app->dialogs_shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], (ShownDialog{"warning", "Quit Fenlo?",
                                   "Fenlo will stop detecting your meetings, and dictation won't work until you open "
                                   "it again.",
                                   "Quit", "Cancel"}));
}

TEST(QuitCommands, TheTrayQuitItemOpensTheConfirmationAndCancelKeepsRunning) {
  test::FakeCore fake;
  ASSERT_TRUE(fake.core.start());
  fake.app->queue_confirm_answers({false});
  fake.app->choose_tray_item("quit");
  ASSERT_TRUE(test::eventually([&] {
    fake.app->run_pending();
    return !fake.core.quit().flow().quit_in_progress().load();
  }));
  ASSERT_EQ(fake.app->dialogs_shown().size(), 1u);
  EXPECT_EQ(fake.app->dialogs_shown()[0].title, "Quit Fenlo?");
  EXPECT_FALSE(fake.app->exit_code());
}

}  // namespace
}  // namespace fenlo::app
