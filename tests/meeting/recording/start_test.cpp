// The start of a meeting recording on the core built from fake backends: its guards in their
// order, two starts at once in virtual time, the calendar times, the failures that undo the
// session, the live setup's ways of ending, and a local recording that runs until its capture is
// told to stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <tuple>

#include "dictation/app.hpp"
#include "dictation/module.hpp"
#include "fakes/fake_auth.hpp"
#include "support/active_capture.hpp"
#include "support/log_capture.hpp"
#include "meeting/module.hpp"
#include "meeting/recording/module.hpp"
#include "support/fake_core.hpp"

namespace fenlo::meeting {
namespace {

using namespace std::chrono_literals;
using desktop::json;

// Each test replaces the start's hooks it is about and leaves the others as the core set them. The
// clock is fake, so waits of many seconds pass only when a test advances it.
class RecordingStart : public ::testing::Test {
 protected:
  RecordingStart() { fake.core.api().set_api_base_url(me.backend_public_url); }
  recording::Module& module() { return fake.core.recording(); }
  FakeClock& clock() { return static_cast<FakeClock&>(fake.clock()); }

  // Gives the core's own set of hooks by reference. A test assigns to it before it calls the
  // start, and the start then runs the replaced hook.
  recording::StartPeers& peers() { return *module().start_peers(); }
  // Takes the arguments by value and adds the token to that copy, so a case table can be passed in
  // without being changed.
  json signed_in(json more = json::object()) {
    more["token"] = fakes::make_account_token(me);
    return more;
  }

  // Invokes a command without waiting for its answer.
  std::future<Result<json>> call_async(std::string command, json payload) {
    // The promise is shared between this function and the reply's callback, which may run after
    // this function has returned. The caller gets the future at once and can move the clock while
    // the command is still waiting.
    auto reply = std::make_shared<std::promise<Result<json>>>();
    auto answer = reply->get_future();
    desktop::InvokeRequest request{.command = command, .payload = std::move(payload), .window_label = "main",
                                   .reply = desktop::Reply(command, [reply](Result<json> r) {
                                     reply->set_value(std::move(r));
                                   })};
    EXPECT_TRUE(fake.core.dispatch_command(request));
    return answer;
  }

  // The stop's part that matters here: the capture is taken and told to end, the pipeline runs
  // its stop sequence in virtual time, the session ends. True when the pipeline ended normally.
  bool stop_capture() {
    // Taking the capture empties the slot, so a later start in the same test is not refused
    // because of it. With nothing to take the result is false, which the callers' expectations
    // report.
    auto capture = test::take_active_capture(module().active_capture());
    if (!capture) return false;
    capture->capture_stop_flag->store(true);
    const auto& outcome = *capture->pipeline.outcome;
    // Waits for the thread to finish, not just for the outcome flag. The bound is 400 rounds of 50
    // ms, 20 s on the fake clock, with about 2 s of real sleep. If the pipeline hangs, the loop
    // runs out and the flag read at the end is still false.
    for (int i = 0; i < 400 && !capture->pipeline.thread.finished(); ++i) {
      clock().advance(50ms);
      std::this_thread::sleep_for(5ms);
    }
    (void)module().slot().end_recording_session();
    return outcome.ended_normally.load();
  }

  // Answers `outcome` from the live setup once `gate` opens (at once when it has no state).
  void live_setup_answers(recording::LiveSetupOutcome outcome, std::shared_future<void> gate = {},
                          std::shared_ptr<std::promise<void>> entered = nullptr) {
    // The captures live in the lambda object and not in the coroutine's frame, so the lambda that
    // was called must outlive the whole setup, the wait for the gate included.
    peers().set_up_live_session = [&runtime = peers().runtime, outcome, gate, entered](
                                      std::string_view, const recording::MeetingRecordingStartArgs&, std::string,
                                      std::shared_ptr<capture::CaptureStats>) -> boost::asio::awaitable<recording::LiveSetupOutcome> {
      // Tells the test that a start has got this far. A promise can be set only once, so a test
      // that passes `entered` may let just one start reach this hook.
      if (entered) entered->set_value();
      // The job refers to the gate this hook keeps: GCC 12 destroys a prvalue argument of a
      // coroutine twice, so the job must not own anything.
      if (gate.valid()) co_await runtime.run_blocking([g = &gate] { return (g->wait(), 0); });
      co_return outcome;
    };
  }

  test::FakeCore fake;
  fakes::FakeAccount me;
};

TEST_F(RecordingStart, GuardsRefuseInTheirOrder) {
  // Differs from `me` only in the server its token names, which isolates the guard that compares
  // servers.
  fakes::FakeAccount elsewhere;
  elsewhere.backend_public_url = "https://other.fake.test";
  const json signed_in{{"token", fakes::make_account_token(me)}};

  // Two obstacles are put up together, the account change and the restart. Whichever error comes
  // back shows which guard runs first; removing the restart then uncovers the second one.
  fake.windows.account_change_owner.set("main");
  ASSERT_TRUE(fake.core.dictation_module().restart().try_reserve_restart());
  EXPECT_EQ(fake.call("start_meeting_recording", signed_in).error(), "restart-pending") << "the restart check first";
  fake.core.dictation_module().restart().release_reservation();
  EXPECT_EQ(fake.call("start_meeting_recording", signed_in).error(), "account change in progress");
  ASSERT_TRUE(fake.windows.account_change_owner.clear_if("main"));

  // Three different failures of the token: absent, unreadable, and readable but for another
  // server. Each has its own error text.
  EXPECT_EQ(fake.call("start_meeting_recording", json::object()).error(), "not signed in");
  EXPECT_EQ(fake.call("start_meeting_recording", json{{"token", "x.y.z"}}).error(), "invalid account token");
  EXPECT_EQ(fake.call("start_meeting_recording", json{{"token", fakes::make_account_token(elsewhere)}}).error(),
            "account server is changing; try starting the recording again");
  // None of the three is a signed 64-bit integer: a fraction, an exponent form that is parsed as
  // floating point although it equals 1000, and 2^63, one more than the largest value. The largest
  // value itself is accepted in the calendar test below.
  for (const auto& bad : {json::parse("1.5"), json::parse("1e3"), json::parse("9223372036854775808")}) {
    auto refused = fake.call("start_meeting_recording", json{{"token", fakes::make_account_token(me)}, {"calendarEndMs", bad}});
    ASSERT_FALSE(refused) << bad.dump();
    EXPECT_NE(refused.error().find("calendarEndMs"), std::string::npos) << refused.error();
  }
  EXPECT_FALSE(module().slot().read_recording_session()) << "no session was begun";
  // A permit kept by any of the refusals would make later starts wait for the lock and then fail.
  EXPECT_TRUE(module().slot().operation_lock().probe()) << "every refusal gave the permit back";
}

TEST_F(RecordingStart, DictationAndStaleTranscriptionStateComeBeforeTheSignIn) {
  test::LogCapture logs("fenlo_lib::meeting::commands");
  auto* dictation = fake.core.dictation();
  ASSERT_NE(dictation, nullptr);
  auto& manager = dictation->records().manager;
  auto set_dictation = [&](dictation::DictationState state) {
    // The state is changed on the dictation's own sequence and this waits for it, so the next
    // command cannot run before the change has taken effect.
    dictation->session().wait_on_sequence([&] { manager.set_dictation_state(state); });
  };

  // A running dictation refuses before the token is looked at, and is left as it was; the
  // transcription flag it keeps is not taken for stale.
  set_dictation(dictation::DictationState::Listening);
  dictation->stream().set_meeting_owned();
  // The call carries no token, so an error about the sign-in would mean that the guards had run in
  // the wrong order.
  EXPECT_EQ(fake.call("start_meeting_recording", json::object()).error(), "a recording session is already active");
  EXPECT_EQ(manager.dictation_state(), dictation::DictationState::Listening);
  EXPECT_TRUE(dictation->stream().is_active());
  // Only the dictation's state goes back to idle. The stream's flag stays set, and that is the
  // leftover state the next part needs.
  set_dictation(dictation::DictationState::Idle);

  // The flag left set with nothing running: logged, stream and live-session slot reset, and the
  // start goes on to its next guard.
  auto live = std::make_shared<live::LiveSession>(live::LiveSessionStart{.session_id = "left-over"}, clock().now());
  // The test keeps its own pointer to the record as well, so the use count at the end shows
  // whether the slot has let go: one means that only the test still holds it.
  module().live_sessions().put(live);
  // Leaving out the token stops the start right after the clean-up, so the clean-up can be checked
  // without a recording being started.
  EXPECT_EQ(fake.call("start_meeting_recording", json::object()).error(), "not signed in");
  EXPECT_TRUE(logs.contains(
      "[meeting] cloud_websocket::is_active() true with no pipeline/dictation — clearing stale state"));
  EXPECT_FALSE(dictation->stream().is_active());
  EXPECT_FALSE(module().live_sessions().find_live_session("left-over"));
  EXPECT_EQ(live.use_count(), 1) << "the slot released its record";
}

TEST_F(RecordingStart, TwoStartsAtOnceWaitForTheFirstInVirtualTime) {
  std::promise<void> open_gate;
  auto entered = std::make_shared<std::promise<void>>();
  auto in_live_setup = entered->get_future();
  live_setup_answers(std::optional<std::string>(), open_gate.get_future().share(), entered);
  auto first = call_async("start_meeting_recording", signed_in());
  // The second start may be sent only after this point. Otherwise it could take the permit first
  // and the roles would be swapped.
  ASSERT_EQ(in_live_setup.wait_for(10s), std::future_status::ready) << "the first start holds the permit";

  // A second start gives up after 20 s of waiting for the permit.
  const auto asked = clock().now();
  auto second = call_async("start_meeting_recording", signed_in());
  // One second of fake time per round, with up to 20 ms of real time for the answer to arrive. The
  // clock can overshoot the limit a little, so the elapsed time is checked only from below.
  for (int i = 0; i < 120 && second.wait_for(20ms) != std::future_status::ready; ++i) clock().advance(1s);
  ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(second.get().error(), "a meeting recording is starting or stopping");
  EXPECT_GE(clock().now() - asked, 20s);

  // A third waits while the first goes on, then finds its recording running.
  auto third = call_async("start_meeting_recording", signed_in());
  // Fifteen seconds stay under the limit of 20 s, so the third start must still be waiting in
  // every round. A longer loop would make it time out like the second.
  for (int i = 0; i < 15; ++i) {
    clock().advance(1s);
    ASSERT_EQ(third.wait_for(20ms), std::future_status::timeout) << "still waiting after " << i + 1 << " s";
  }
  // Lets the first start finish and give back its permit. The third then gets the lock and is
  // stopped by the next guard, hence an error about an active session and not about one that is
  // starting.
  open_gate.set_value();
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(third.get().error(), "a recording session is already active");
  auto started = first.get();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(module().slot().read_recording_session()->session_id, started->at("session_id"));
  EXPECT_TRUE(stop_capture());
  EXPECT_TRUE(module().slot().operation_lock().probe());
}

TEST_F(RecordingStart, CalendarTimesComeFromTheInvitationUnlessGiven) {
  std::vector<std::string> asked;
  // Stands in for the tray's lookup and notes each id it is asked for. It has three kinds of
  // answer: a meeting with both times, one without an end, and none at all.
  peers().find_tray_meeting = [&asked](std::string_view id) -> std::optional<recording::CalendarMeeting> {
    asked.emplace_back(id);
    if (id == "with-end") return recording::CalendarMeeting{.start_ms = 1000, .end_ms = 2000};
    if (id == "open-ended") return recording::CalendarMeeting{.start_ms = 5000};
    return std::nullopt;
  };
  // Overwritten by each start, so after a call it holds the end that this start handed to the
  // safeguards.
  std::optional<std::int64_t> safeguard_end;
  peers().begin_recording_safeguards = [&](std::string_view, const recording::MeetingRecordingStartArgs&,
                                           std::optional<std::int64_t> end) { safeguard_end = end; };
  struct Case {
    json args;
    std::optional<std::int64_t> start, end;
  };
  // Each time is settled separately. With the invitation's 1000 to 2000, a given start of 1500
  // yields 1500 to 2000 and a given end of 2500 yields 1000 to 2500. An explicit null counts as
  // not given. The last case has no invitation and shows that a negative start and the largest
  // 64-bit end pass unchanged.
  const Case cases[] = {
      {{{"calendarInviteId", "with-end"}}, 1000, 2000},
      {{{"calendarInviteId", "with-end"}, {"calendarStartMs", 1500}}, 1500, 2000},
      {{{"calendarInviteId", "with-end"}, {"calendarEndMs", 2500}}, 1000, 2500},
      {{{"calendarInviteId", "open-ended"}}, 5000, std::nullopt},
      {{{"calendarInviteId", "unknown"}, {"calendarEndMs", nullptr}}, std::nullopt, std::nullopt},
      {{{"calendarStartMs", -7}, {"calendarEndMs", 9223372036854775807LL}}, -7, 9223372036854775807LL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto started = fake.call("start_meeting_recording", signed_in(c.args));
    ASSERT_TRUE(started) << started.error();
    auto session = module().slot().read_recording_session();
    EXPECT_EQ(session->calendar_start_ms, c.start);
    EXPECT_EQ(session->calendar_end_ms, c.end);
    EXPECT_EQ(safeguard_end, c.end) << "the safeguards get the session's end";
    // Ends the recording before the next case, whose start would otherwise be refused because a
    // session is active.
    EXPECT_TRUE(stop_capture());
  }
  // Five lookups for six cases. The ids are asked for even where one of the times was given.
  EXPECT_EQ(asked, (std::vector<std::string>{"with-end", "with-end", "with-end", "open-ended", "unknown"}))
      << "the tray is asked only when an invitation is given";
}

TEST_F(RecordingStart, AnInvitationIsLookedUpInTheTraysMeetings) {
  // Here the lookup hook is left alone and the meetings are set through the tray's own commands.
  // One goes into today's list and one in as the next meeting, so both places are covered.
  ASSERT_TRUE(fake.call("set_tray_today_meetings",
                        {{"meetings", json::array({json{{"id", "today-1"}, {"title", "Review"}, {"startMs", 7000},
                                                        {"endMs", 9000}}})}}));
  ASSERT_TRUE(fake.call("set_tray_next_meeting", {{"id", "next-1"}, {"title", "Later"}, {"startMs", 11000}}));
  // The next meeting was set without an end, so the session's end stays empty instead of being
  // filled with some default.
  for (auto [invite, start, end] : {std::tuple{"today-1", 7000, std::optional<std::int64_t>(9000)},
                                    std::tuple{"next-1", 11000, std::optional<std::int64_t>()}}) {
    SCOPED_TRACE(invite);
    ASSERT_TRUE(fake.call("start_meeting_recording", signed_in({{"calendarInviteId", invite}})));
    auto session = module().slot().read_recording_session();
    EXPECT_EQ(session->calendar_start_ms, start);
    EXPECT_EQ(session->calendar_end_ms, end);
    EXPECT_TRUE(stop_capture());
  }
}

TEST_F(RecordingStart, AFolderThatCannotBeCreatedEndsTheSessionAndIsLeftAlone) {
  // The id is made from the wall clock, and the fake clock does not move before the start. The
  // start therefore arrives at the same id and finds its folder already there.
  const auto id = make_recording_session_id(clock().wall_now());
  const auto dir = *module().store().recording_session_dir(id);
  std::filesystem::create_directories(dir);
  // These 14 bytes are the mark checked below: a start that wrote its own header or cleaned up
  // after its failure would change the size or remove the file.
  std::ofstream(dir / "mixed.wav") << "someone else's";
  auto refused = fake.call("start_meeting_recording", signed_in());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "create recording directory: File exists (os error 17)");
  auto session = module().slot().read_recording_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->session_id, id);
  // A failed start leaves its session readable, but stopped, so it does not block the next start
  // as an active one would.
  EXPECT_EQ(session->status, RecordingStatus::Stopped);
  EXPECT_FALSE(module().active_capture().active);
  EXPECT_EQ(std::filesystem::file_size(dir / "mixed.wav"), 14u) << "the folder stays as it was";
  EXPECT_TRUE(module().slot().operation_lock().probe());
  EXPECT_EQ(std::ranges::count(fake.emitted(), "meeting-recording-started"), 0);
}

TEST_F(RecordingStart, ARefusedCaptureThreadEndsTheSessionAndItsSafeguards) {
  // Begin and end go into one list, so the order can be checked as well as the number of calls.
  std::vector<std::string> safeguards;
  peers().begin_recording_safeguards = [&](std::string_view id, const recording::MeetingRecordingStartArgs&,
                                           std::optional<std::int64_t>) { safeguards.push_back("begin " + std::string(id)); };
  peers().end_recording_safeguards = [&](std::string_view id) { safeguards.push_back("end " + std::string(id)); };
  // Fails in place of creating the thread. By then the session, its folder and its safeguards
  // exist, so this covers the undoing of a start that got far.
  peers().spawn_pipeline = [](std::string, capture::CaptureFlags, capture::LocalRecording, std::shared_ptr<capture::CaptureStats>,
                              std::shared_ptr<capture::SystemAudioSwitch>, capture::CaptureEnv) -> Result<capture::CapturePipeline> {
    // The system's own text for this error is passed on, and the command puts its prefix in front
    // of it.
    return fail(std::make_error_code(std::errc::resource_unavailable_try_again).message());
  };
  auto refused = fake.call("start_meeting_recording", signed_in());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to spawn capture thread: Resource temporarily unavailable");
  auto session = module().slot().read_recording_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, RecordingStatus::Stopped);
  EXPECT_EQ(safeguards, (std::vector<std::string>{"begin " + session->session_id, "end " + session->session_id}));
  EXPECT_FALSE(module().active_capture().active);
  const auto dir = *module().store().recording_session_dir(session->session_id);
  // Unlike the session and the safeguards, the files are not undone: the folder keeps its metadata
  // and an audio file without sound.
  EXPECT_TRUE(std::filesystem::exists(dir / "meta.json"));
  EXPECT_EQ(std::filesystem::file_size(dir / "mixed.wav"), 44u) << "a header and no samples";
  EXPECT_FALSE(fake.core.meeting().detection_recording_active());
}

TEST_F(RecordingStart, AStopDuringTheLiveSetupReturnsWithoutEmitterOrMeetingView) {
  test::LogCapture logs("fenlo_lib::meeting::commands");
  // Both counters must stay at zero: a start that finds its capture already told to stop skips
  // these two steps.
  int emitters = 0, views = 0;
  peers().run_transcript_state_emitter = [&](std::string_view, std::shared_ptr<std::atomic<bool>>) { ++emitters; };
  peers().show_meeting_view = [&]() -> Result<void> {
    ++views;
    return {};
  };
  auto& slot = module().active_capture();
  peers().set_up_live_session = [&slot](std::string_view, const recording::MeetingRecordingStartArgs&, std::string,
                                        std::shared_ptr<capture::CaptureStats>) -> boost::asio::awaitable<recording::LiveSetupOutcome> {
    std::lock_guard lock(slot.mutex);  // the stop's first step, while the service is being asked
    // The slot is already filled when the live setup runs, because the capture starts before the
    // service is asked. That is what makes a stop possible at this moment.
    slot.active->capture_stop_flag->store(true);
    co_return std::optional<std::string>("meeting-7");
  };
  auto started = fake.call("start_meeting_recording", signed_in({{"folderPrefix", "f"}, {"apiVersion", "2"}}));
  ASSERT_TRUE(started) << started.error();
  // The start still counts as a success and passes on the id it got, even though the recording is
  // already ending.
  EXPECT_EQ(started->at("meeting_id"), "meeting-7");
  EXPECT_EQ(emitters, 0);
  EXPECT_EQ(views, 0);
  EXPECT_FALSE(logs.contains("[meeting] meeting recording started"));
  EXPECT_TRUE(stop_capture()) << "the pipeline ends on the flag set during the setup";
}

TEST_F(RecordingStart, AMeetingIdFromTheLiveSetupIsAnsweredAndAFailedMeetingViewOnlyWarns) {
  test::LogCapture logs("fenlo_lib::meeting::commands");
  std::string language;
  peers().set_up_live_session = [&language](std::string_view, const recording::MeetingRecordingStartArgs&, std::string lang,
                                            std::shared_ptr<capture::CaptureStats>) -> boost::asio::awaitable<recording::LiveSetupOutcome> {
    // Kept so the test can see that the language given to the command reaches the setup unchanged.
    language = lang;
    co_return std::optional<std::string>("meeting-9");
  };
  // The view is opened after the recording is running, so its failure must not turn the start's
  // answer into an error. It leaves only the warning checked below.
  peers().show_meeting_view = []() -> Result<void> { return fail("main window is gone"); };
  auto started = fake.call("start_meeting_recording", signed_in({{"language", "sv"}}));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->at("meeting_id"), "meeting-9");
  EXPECT_EQ(language, "sv");
  EXPECT_TRUE(logs.contains("[meeting] failed to auto-open meeting view: main window is gone"));
  EXPECT_TRUE(logs.contains("[meeting] meeting recording started: session=" +
                            started->at("session_id").get<std::string>() + " meeting=Some(\"meeting-9\")"));
  EXPECT_TRUE(stop_capture());
}

TEST_F(RecordingStart, AHookThatThrowsBeforeTheLiveSetupStillLetsThePipelineFinish) {
  // Throws at a point where the session is active and the pipeline runs, but the live setup has
  // not been reached.
  peers().refresh_tray = [] { throw std::runtime_error("tray gone"); };
  (void)fake.call("start_meeting_recording", signed_in());
  // The start's answer is ignored above; what counts is that the recording is still there to be
  // stopped.
  ASSERT_TRUE(module().slot().is_meeting_recording_active());
  // The pipeline's last feed waits until the live setup is marked as done. If the exception
  // skipped that mark, the rounds in `stop_capture` would run out and this would be false.
  EXPECT_TRUE(stop_capture()) << "the pipeline's last feed does not wait for a live setup that never comes";
  EXPECT_TRUE(module().slot().operation_lock().probe());
}

TEST_F(RecordingStart, ALiveSetupThatThrowsLeavesALocalRecording) {
  test::LogCapture logs("fenlo_lib::meeting::commands");
  int emitters = 0;
  peers().run_transcript_state_emitter = [&](std::string_view, std::shared_ptr<std::atomic<bool>>) { ++emitters; };
  peers().set_up_live_session = [](std::string_view, const recording::MeetingRecordingStartArgs&, std::string,
                                   std::shared_ptr<capture::CaptureStats>) -> boost::asio::awaitable<recording::LiveSetupOutcome> {
    throw std::runtime_error("service gone");
    // Never reached, but its presence makes the lambda a coroutine. The exception then comes out
    // when the setup is awaited and not while the hook is being called.
    co_return std::optional<std::string>();
  };
  auto started = fake.call("start_meeting_recording", signed_in());
  ASSERT_TRUE(started) << started.error();
  // The key is present with a null value, the same answer as for a recording that had no live
  // side.
  EXPECT_TRUE(started->at("meeting_id").is_null());
  EXPECT_TRUE(logs.contains("[meeting] realtime session unavailable: service gone"));
  EXPECT_TRUE(logs.contains("[meeting] meeting recording started: session=" +
                            started->at("session_id").get<std::string>() + " meeting=None"));
  // The emitter runs for a local recording too. Only the stop during the setup, tested above,
  // keeps it from starting.
  EXPECT_EQ(emitters, 1);
  EXPECT_TRUE(module().slot().operation_lock().probe()) << "the permit went back";
  EXPECT_TRUE(stop_capture()) << "the setup counts as done, so the pipeline's last feed does not wait for ever";
}

TEST_F(RecordingStart, WaitsForTheOperationLockAtMostTwentySeconds) {
  // Plays a stop that is still under way by holding the permit until the test ends, so the start
  // can finish only by reaching its deadline.
  auto stop = module().slot().operation_lock().try_acquire();
  ASSERT_TRUE(stop);
  // `fake.call` blocks the test's own thread until the answer is there, so the clock has to be
  // moved from a second thread.
  std::thread advance([&] {
    // The start's deadline sleeps on the blocking pool in virtual time.
    ASSERT_TRUE(clock().wait_for_sleepers(1));
    // Comes only after the start is known to be sleeping. An earlier step would pass before the
    // deadline was set, and nothing would move the clock again. Exactly 20 s is enough to reach
    // the deadline.
    clock().advance(20s);
  });
  EXPECT_EQ(fake.call("start_meeting_recording", json{{"token", fakes::make_account_token(me)}}).error(),
            "a meeting recording is starting or stopping");
  advance.join();
}

TEST_F(RecordingStart, LocalRecordingRunsUntilItsCaptureStops) {
  test::LogCapture logs("fenlo_lib::meeting::commands");
  auto started = fake.call("start_meeting_recording",
                           json{{"token", fakes::make_account_token(me)}, {"title", "Standup"}, {"recordSystemAudio", false}});
  ASSERT_TRUE(started) << started.error();
  const std::string id = started->at("session_id").get<std::string>();
  EXPECT_EQ(started->dump(), json({{"session_id", id}, {"meeting_id", nullptr}}).dump());
  EXPECT_EQ(*fake.call("is_meeting_recording"), true);
  EXPECT_FALSE(logs.contains("realtime session unavailable")) << "no live side was attempted";
  EXPECT_TRUE(logs.contains("[meeting] meeting recording started: session=" + id + " meeting=None"));
  EXPECT_TRUE(fake.core.meeting().detection_recording_active());
  EXPECT_TRUE(fake.core.meeting().meeting_prompt_dismissed());

  const auto& events = fake.app->events();
  auto event = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.event == "meeting-recording-started"; });
  ASSERT_NE(event, events.end());
  // Without a platform in the arguments the event says "adhoc", and the missing link and
  // invitation are sent as null, not left out.
  EXPECT_EQ(event->payload.dump(),
            json({{"platform", "adhoc"}, {"title", "Standup"}, {"session_id", id}, {"meetingUrl", nullptr},
                  {"calendarInviteId", nullptr}})
                .dump());

  // The first start has given back its permit by now, so this one is refused at once by the
  // session guard and the clock need not move.
  EXPECT_EQ(fake.call("start_meeting_recording", json{{"token", fakes::make_account_token(me)}}).error(),
            "a recording session is already active");

  // The other direction of the exclusion: an earlier test has a dictation refuse a recording, here
  // the recording refuses a dictation.
  ASSERT_NE(fake.core.dictation(), nullptr);
  auto press = fake.core.dictation()->controller().start_dictation();
  ASSERT_FALSE(press);
  EXPECT_EQ(press.error(), "a meeting recording is already active") << "the dictation's meeting guard sees the slot";

  // The stop's first step, then the pipeline winds down on its own.
  std::shared_ptr<capture::PipelineOutcome> outcome;
  {
    // Done by hand instead of with `stop_capture`, which would also take the capture out of the
    // slot and end the session. Here only the flag is set, so the files checked below do not
    // depend on those steps.
    auto& slot = module().active_capture();
    std::lock_guard lock(slot.mutex);
    ASSERT_TRUE(slot.active);
    slot.active->capture_stop_flag->store(true);
    // Copied under the lock and polled outside it, so the mutex is not held while the pipeline
    // winds down.
    outcome = slot.active->pipeline.outcome;
  }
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
