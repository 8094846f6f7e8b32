// The dictation controller over the headless app, a fake microphone and the fake platform: the
// press and its refusals, the tap rule, the release, cancel, toggle, the order of key events, and
// the commands of the web interface.
#include <condition_variable>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "support/latch.hpp"
#include "support/log_capture.hpp"
#include "dictation/commands.hpp"
#include "desktop/bridge.hpp"
#include "dictation/dictation_fixture.hpp"
#include "dictation/commands.hpp"
#include "dictation/controller.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/shell.hpp"
#include "support/waits.hpp"

namespace fenlo::dictation {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

using test::eventually;

// A completion the test answers: it records the session and, when gated, waits for the gate.
struct FakeCompletion {
  // Guards sessions and open, which pool threads and the test thread share. gated and answer are
  // read without it, so a test sets them only while no completion is running.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::uint64_t> sessions;
  bool gated = false;
  bool open = false;
  // The default is a success that typed its text: no raw text, not polished, 1.5 seconds long,
  // injected. The toggle command's JSON in the last test shows the same values.
  Result<DictationResult> answer = DictationResult{"hello world", std::nullopt, false, 1.5f, true};

  // The gate stays open once released, so later completions pass too. The waiter checks open under
  // the same mutex, so a release that comes before the wait is not lost.
  void release_gate() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  // Counts under the lock because completions append from runtime pool threads while the test
  // polls this.
  std::size_t calls() {
    std::lock_guard lock(mutex);
    return sessions.size();
  }
};

// Builds a real controller on real thread pools, so key events, completions and cancels race as
// they do in the program, while time, platform and completion stay under the test's control. What
// the controller calls out to is recorded here and read back by the assertions.
struct ControllerFixture : DictationFixture {
  // One thread may sit blocked in a gated completion while the others go on with later key events;
  // with a single thread the next press would have to wait for the gate.
  boost::asio::thread_pool runtime_pool{4};
  boost::asio::thread_pool blocking_pool{2};
  platform::fake::FakePlatform platform;
  app::RestartReservation restart;
  VoiceActivityDetector voice_activity;
  // These switches are atomic because hooks and controller read them from other threads. They are
  // read at the time of a press, so a test may flip them after the controller is built.
  std::atomic<bool> online{true};
  std::atomic<bool> push_to_talk{true};
  std::atomic<bool> meeting_recording{false};
  std::atomic<bool> meeting_permit_free{true};
  std::atomic<int> selection_resets{0};
  // Guards the three vectors below, which hooks fill from whichever thread the controller calls
  // them on.
  std::mutex hooks_mutex;
  std::vector<std::uint64_t> capture_sessions;
  std::vector<std::uint64_t> stream_sessions;
  std::vector<std::string> diagnostics;
  std::function<void()> on_audio_device;  // runs while begin_recording reads the device setting
  FakeCompletion completion;
  // Declared last because it is built from the members above it and is destroyed before them.
  DictationController controller{ControllerParts{
      .app = *app,
      .clock = clock,
      .records = records,
      .session = session,
      .notices = notices,
      .overlay = overlay,
      .tray = tray,
      .restart = restart,
      .recorder = recorder,
      .voice_activity = voice_activity,
      .platform = platform,
      .connectivity_online = online,
      .runtime = runtime_pool.get_executor(),
      .blocking_pool = blocking_pool.get_executor(),
      .hooks = hooks()}};

  // The lambdas capture this and look up the fixture's members when called, not when built, so
  // this can run while the controller member is still being initialized. It also ties the hooks to
  // the fixture's address.
  ControllerHooks hooks() {
    ControllerHooks h;
    h.push_to_talk = [this] { return push_to_talk.load(); };
    // No device name means the default microphone, which is why the diagnostics say
    // custom_device=false. The callback makes this the point where a test can stop or interrupt a
    // press just before the recorder starts.
    h.audio_device = [this]() -> std::optional<std::string> {
      if (on_audio_device) on_audio_device();
      return std::nullopt;
    };
    h.diagnostic_log = [this](std::string_view line) {
      std::lock_guard lock(hooks_mutex);
      diagnostics.emplace_back(line);
    };
    h.meeting_recording_active = [this] { return meeting_recording.load(); };
    h.meeting_operation_free = [this] { return meeting_permit_free.load(); };
    // The press test finds this key again in the feeder's account, which shows that the account is
    // taken over when the dictation starts.
    h.current_history_account = [] { return std::optional<std::string>("acct-1"); };
    h.reset_selection_records = [this] { ++selection_resets; };
    h.start_selection_capture = [this](std::uint64_t s) {
      std::lock_guard lock(hooks_mutex);
      capture_sessions.push_back(s);
    };
    h.spawn_dictation_stream = [this](std::uint64_t s) {
      std::lock_guard lock(hooks_mutex);
      stream_sessions.push_back(s);
    };
    // Stands in for the real completion: it notes the session, waits if gated, stops the recorder,
    // returns the session to Idle and gives the prepared answer. It changes the state without
    // emitting a status event, so a completed dictation leaves "listening", "transcribing" and no
    // "idle".
    h.complete = [this](std::uint64_t s) -> awaitable<Result<DictationResult>> {
      auto& c = completion;
      {
        // The inner scope gives the mutex back before the gated branch locks it again; std::mutex
        // is not recursive, so holding on to it would deadlock.
        std::unique_lock lock(c.mutex);
        c.sessions.push_back(s);
        c.cv.notify_all();
      }
      if (c.gated) {
        // Blocking stands in for a long completion; the runtime pool has threads to spare.
        std::unique_lock lock(c.mutex);
        // The limit of 5 seconds keeps a test that fails before opening the gate from hanging when
        // the fixture joins its pools.
        c.cv.wait_for(lock, 5s, [&] { return c.open; });
      }
      // As the real completion does: the recorder stopped, the session back to Idle.
      {
        if (recorder.is_recording()) (void)recorder.stop_recording();
      }
      // The state belongs to the sequence, so the change runs there. It is awaited before the
      // answer is returned, so a caller holding the result can start the next dictation at once,
      // as the toggle test does.
      auto idling = session.run_on_sequence(
          [this, s] { return records.manager.set_dictation_state_for_session(s, DictationState::Idle); });
      (void)co_await std::move(idling);
      co_return c.answer;
    };
    return h;
  }

  // The pools are joined while the members still exist, because queued work uses the controller
  // and the hooks through this. The recorder is stopped after that, when no pool thread can open
  // it again.
  ~ControllerFixture() {
    runtime_pool.join();
    blocking_pool.join();
    if (recorder.is_recording()) (void)recorder.stop_recording();
  }

  // Runs a coroutine on the runtime pool and blocks the calling thread for its result. An
  // exception inside the task comes out of get(). The 10 seconds exceed the 5 second gate limit,
  // so a gated completion can time out first.
  template <typename T>
  T run(awaitable<T> task) {
    auto future = boost::asio::co_spawn(runtime_pool, std::move(task), boost::asio::use_future);
    if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return future.get();
  }

  // Lists the states announced to the interface, in order. This differs from state(), which asks
  // the manager: the two can disagree, for example after the fake completion, where the manager
  // says Idle and the last event says "transcribing".
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (auto& e : events_named(kStateChangedEvent)) out.push_back(e.payload["state"].get<std::string>());
    return out;
  }
  bool recording() {
    return recorder.is_recording();
  }
  std::size_t streams() {
    std::lock_guard lock(hooks_mutex);
    return stream_sessions.size();
  }
  std::size_t captures() {
    std::lock_guard lock(hooks_mutex);
    return capture_sessions.size();
  }
  DictationState state() { return records.manager.dictation_state(); }
};

// Follows one push-to-talk dictation through both halves. The assertions before settle() hold as
// soon as start_dictation returns; the overlay window is checked after it.
TEST(Controller, PressOpensTheMicrophoneAndReleaseCompletes) {
  ControllerFixture f;
  ASSERT_TRUE(f.controller.start_dictation());
  // Read after the press because an accepted press takes a new session number. The capture, the
  // stream, the feeder and the completion must all carry this same number.
  const auto s = f.records.manager.session_id();
  EXPECT_EQ(f.state(), DictationState::Listening);
  EXPECT_TRUE(f.recording());
  EXPECT_EQ(f.states(), (std::vector<std::string>{"listening"}));
  EXPECT_EQ(f.tray.states, (std::vector<app::TrayState>{app::TrayState::Recording}));
  EXPECT_EQ(f.capture_sessions, (std::vector<std::uint64_t>{s}));
  EXPECT_EQ(f.stream_sessions, (std::vector<std::uint64_t>{s}));
  const FeederView feeder = f.feeder();
  EXPECT_EQ(feeder.stream_wanted_session, s);
  EXPECT_EQ(feeder.session_id, s);
  EXPECT_EQ(feeder.account.account_key, "acct-1");
  EXPECT_EQ(f.selection_resets.load(), 1);
  // Compares the whole list, so a missing, additional or reordered line fails. The order shows how
  // far an opening got if it stops partway.
  EXPECT_EQ(f.diagnostics, (std::vector<std::string>{"begin_recording: entered",
                                                      "begin_recording: starting recorder, custom_device=false",
                                                      "begin_recording: recorder.start() returned",
                                                      "begin_recording: recording started OK"}));
  f.settle();
  auto pill = f.app->window(kOverlayLabel);
  ASSERT_NE(pill, nullptr);
  EXPECT_TRUE(pill->visible());
  EXPECT_EQ(pill->size()->width, kPillSize.width);

  // The fake clock makes this a hold of 2 seconds without waiting. Without the advance the hold
  // would measure 0 ms and count as a tap.
  f.clock.advance(2s);
  auto result = f.run(f.controller.stop_dictation());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "hello world");
  EXPECT_EQ(f.completion.sessions, (std::vector<std::uint64_t>{s}));
  // There is no "idle" here because the fake completion resets the manager's state without
  // announcing it.
  EXPECT_EQ(f.states(), (std::vector<std::string>{"listening", "transcribing"}));
  EXPECT_EQ(f.tray.states.back(), app::TrayState::Transcribing);
}

// Tests both sides of the limit: 349 ms is a tap that completes nothing, and exactly 350 ms
// already counts as speech. Each length gets a new fixture so that events and counts start at
// zero.
TEST(Controller, HoldShorterThan350MsIsATap) {
  for (auto held : {349ms, 350ms}) {
    ControllerFixture f;
    // The tap alert carries the configured hotkey as its payload, so that the hint can name the
    // key to hold.
    f.hotkey = "CommandOrControl+Shift+Space";
    ASSERT_TRUE(f.controller.start_dictation());
    f.clock.advance(held);
    auto result = f.run(f.controller.stop_dictation());
    ASSERT_TRUE(result);
    f.settle();
    if (held < 350ms) {
      // A tap is a success with empty text, not an error; the completion is not called and the
      // recorder is closed by the release itself.
      EXPECT_EQ(result->text, "");
      EXPECT_EQ(f.completion.calls(), 0u);
      EXPECT_EQ(f.state(), DictationState::Idle);
      EXPECT_FALSE(f.recording());
      EXPECT_EQ(f.states(), (std::vector<std::string>{"listening", "idle"}));
      auto tap = f.events_named(kTapAlertEvent);
      ASSERT_EQ(tap.size(), 1u);
      EXPECT_EQ(tap[0].payload, "CommandOrControl+Shift+Space");
    } else {
      EXPECT_EQ(f.completion.calls(), 1u);
      EXPECT_TRUE(f.events_named(kTapAlertEvent).empty());
    }
  }
}

// Runs each reason for refusing a press through press and release. Update and microphone errors
// show at the press; meeting errors are parked and show at the release. In both cases the manager
// ends in Idle and the release completes nothing.
TEST(Controller, RefusedPressesReturnToIdleAndTellTheUser) {
  struct Case {
    std::string name;
    std::function<void(ControllerFixture&)> arrange;
    std::string error;                 // start_dictation's error; empty: success
    std::string shown_at_press;        // payload dump of the error shown at once, or empty
    std::string shown_at_release;      // payload dump shown when the key comes up, or empty
    std::vector<std::string> states;   // status events
  };
  const std::string meeting =
      R"({"code":"other","message":"a meeting recording is already active","reason":"meeting-active"})";
  // The expected states tell where a press is turned down. A lone "idle" means it was refused
  // before listening began; "listening", "idle" means the dictation had started and was taken back
  // when the microphone could not be opened.
  const Case cases[] = {
      {"update restart reserved", [](ControllerFixture& f) { ASSERT_TRUE(f.restart.try_reserve_restart()); },
       "restart-pending", R"({"code":"update-blocked","message":"restart-pending"})", "", {"idle"}},
      {"meeting recording", [](ControllerFixture& f) { f.meeting_recording = true; }, std::string(kMeetingActiveMessage),
       "", meeting, {"idle"}},
      {"meeting starting or stopping", [](ControllerFixture& f) { f.meeting_permit_free = false; },
       std::string(kMeetingActiveMessage), "", meeting, {"idle"}},
      {"microphone denied",
       [](ControllerFixture& f) {
         // The consent value is read through the platform's registry, so a "Deny" for the current
         // user is enough to simulate the privacy setting being off.
         f.platform.registry[{platform::RegistryRoot::kCurrentUser, std::string(platform::kMicrophoneConsentKey)}] =
             "Deny";
       },
       std::string(kMicrophonePrivacyMessage),
       R"({"code":"other","message":"microphone access is turned off in Windows privacy settings","reason":"microphone-privacy"})",
       "", {"listening", "idle"}},
      {"recorder fails",
       [](ControllerFixture& f) {
         // Occupies the recorder beforehand, so the controller's own start fails with the
         // recorder's message "Already recording".
         ASSERT_TRUE(f.recorder.start_recording(std::nullopt));
       },
       "Already recording", R"({"code":"other","message":"Already recording","reason":"microphone"})", "",
       {"listening", "idle"}},
  };
  for (const auto& c : cases) {
    ControllerFixture f;
    c.arrange(f);
    // A refused press still uses up a session number: if this is 7, the manager must say 8
    // afterwards. Work still carrying the old number can then be told apart.
    const auto before = f.records.manager.session_id();
    auto r = f.controller.start_dictation();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(f.state(), DictationState::Idle) << c.name;
    EXPECT_EQ(f.records.manager.session_id(), before + 1) << c.name;
    EXPECT_EQ(f.states(), c.states) << c.name;
    EXPECT_EQ(f.tray.states.back(), app::TrayState::Idle) << c.name;
    EXPECT_EQ(f.streams(), 0u) << c.name;
    f.settle();
    auto errors = f.events_named(kDictationErrorEvent);
    // An empty expectation is checked too: a parked refusal must not show while the key is still
    // down.
    if (c.shown_at_press.empty()) {
      EXPECT_TRUE(errors.empty()) << c.name;
    } else {
      ASSERT_EQ(errors.size(), 1u) << c.name;
      EXPECT_EQ(errors[0].payload.dump(), c.shown_at_press) << c.name;
    }
    // The key of a refused press still comes up, and that release must succeed even though there
    // is no dictation to finish.
    auto released = f.run(f.controller.stop_dictation());
    ASSERT_TRUE(released);
    f.settle();
    errors = f.events_named(kDictationErrorEvent);
    if (!c.shown_at_release.empty()) {
      // Counts the events since the fixture was made, so exactly one means that the parked error
      // was shown at the release and not twice.
      ASSERT_EQ(errors.size(), 1u) << c.name;
      EXPECT_EQ(errors[0].payload.dump(), c.shown_at_release) << c.name;
    }
    EXPECT_EQ(f.completion.calls(), 0u) << c.name;
  }
}

// Being offline is answered with an alert, not with an error: start_dictation reports success, yet
// the session number, the states and the recorder are left as they were.
TEST(Controller, OfflinePressShowsTheAlertAndStartsNothing) {
  ControllerFixture f;
  f.online = false;
  const auto before = f.records.manager.session_id();
  ASSERT_TRUE(f.controller.start_dictation());
  EXPECT_EQ(f.records.manager.session_id(), before);
  EXPECT_TRUE(f.states().empty());
  f.settle();
  EXPECT_EQ(f.events_named(kOfflineAlertEvent).size(), 1u);
  ASSERT_TRUE(f.run(f.controller.stop_dictation()));
  f.settle();
  // Counts events of every name: the offline alert is the single one, so the release added neither
  // a tap hint nor an error.
  EXPECT_EQ(f.app->events().size(), 1u);  // nothing was pending

  // A toggle does not look at connectivity.
  auto toggled = f.run(f.controller.toggle_dictation_once());
  ASSERT_TRUE(toggled);
  // The outer result is the success of the call, the inner optional the finished dictation. It is
  // empty here because this toggle started one.
  EXPECT_FALSE(*toggled);
  EXPECT_EQ(f.state(), DictationState::Listening);
}

// The first press leaves its meeting error parked, since no release follows. The second press has
// to discard it, or its own release would report a meeting that has already ended.
TEST(Controller, SecondPressEmptiesAParkedRefusal) {
  ControllerFixture f;
  f.meeting_recording = true;
  ASSERT_FALSE(f.controller.start_dictation());
  f.meeting_recording = false;
  ASSERT_TRUE(f.controller.start_dictation());
  // 100 ms is below the 350 ms limit, so the release ends in a tap hint, which must be the only
  // thing shown.
  f.clock.advance(100ms);
  ASSERT_TRUE(f.run(f.controller.stop_dictation()));  // a tap
  f.settle();
  EXPECT_TRUE(f.events_named(kDictationErrorEvent).empty());
  EXPECT_EQ(f.events_named(kTapAlertEvent).size(), 1u);
}

// A press during a dictation must not start another. While listening it is ignored as key repeat;
// while finishing it leaves a busy notice for the release. The session number stays the same
// throughout.
TEST(Controller, PressWhileListeningOrFinishing) {
  ControllerFixture f;
  ASSERT_TRUE(f.controller.start_dictation());
  const auto s = f.records.manager.session_id();
  // The total is taken before the repeated press, so an event of whatever name caused by the
  // repeat would change it.
  const auto events = f.app->events().size();
  ASSERT_TRUE(f.controller.start_dictation());  // the held key repeating
  EXPECT_EQ(f.app->events().size(), events);
  EXPECT_EQ(f.records.manager.session_id(), s);

  // Puts the session into Processing by hand, on the sequence that owns the state, so the test
  // meets a finishing dictation without a completion running.
  ASSERT_TRUE(f.on_sequence(
      [&f, s] { return f.records.manager.set_dictation_state_for_session(s, DictationState::Processing); }));
  ASSERT_TRUE(f.controller.start_dictation());
  f.settle();
  EXPECT_TRUE(f.events_named(kBusyEvent).empty());  // parked until the key comes up
  ASSERT_TRUE(f.run(f.controller.stop_dictation()));
  f.settle();
  EXPECT_EQ(f.events_named(kBusyEvent).size(), 1u);
  EXPECT_EQ(f.state(), DictationState::Processing);  // the finishing dictation goes on
  EXPECT_EQ(f.records.manager.session_id(), s);
}

// Cancel has two meanings. A listening dictation is dropped, with its recorder closed and its
// overlay hidden; one that is already being processed keeps its state and gets a flag for the
// finishing code to read.
TEST(Controller, CancelDropsAListeningDictationAndMarksAFinishingOne) {
  ControllerFixture f;
  ASSERT_TRUE(f.controller.start_dictation());
  f.settle();
  f.controller.cancel_dictation();
  // The state changes on the sequence; the recorder stops and the idle status follows on the
  // blocking pool.
  ASSERT_TRUE(eventually([&] { return f.states().size() == 2; }));
  f.settle(100ms);
  EXPECT_EQ(f.state(), DictationState::Idle);
  EXPECT_FALSE(f.recording());
  EXPECT_EQ(f.states(), (std::vector<std::string>{"listening", "idle"}));
  EXPECT_FALSE(f.app->window(kOverlayLabel)->visible());
  // A cancel is the user's own wish, so it must not appear as an error.
  EXPECT_TRUE(f.events_named(kDictationErrorEvent).empty());

  ASSERT_TRUE(f.controller.start_dictation());
  const auto s = f.records.manager.session_id();
  ASSERT_TRUE(f.on_sequence(
      [&f, s] { return f.records.manager.set_dictation_state_for_session(s, DictationState::Processing); }));
  f.controller.cancel_dictation();
  f.settle();
  // The flag is the whole effect at this stage: the state is still Processing below, because the
  // finishing work has to end the session itself.
  EXPECT_TRUE(f.records.manager.cancel_while_finishing.load());
  EXPECT_EQ(f.state(), DictationState::Processing);
}

// Places a complete release inside the opening of the microphone. When begin_recording goes on, it
// must notice that its session has ended and start neither recorder, selection capture nor stream.
TEST(Controller, ReleaseWhileTheMicrophoneOpensLeavesItClosed) {
  ControllerFixture f;
  test::LogCapture logs("fenlo_lib::dictation_commands");
  // The release (a tap) comes while begin_recording is between its resets and the recorder start.
  f.on_audio_device = [&f] {
    // A release has two parts: release_start runs on the sequence and yields the session to end,
    // and release_finish does the rest as a coroutine. The clock has not moved, so the hold is 0
    // ms and counts as a tap.
    auto session = f.on_sequence([&f] { return f.controller.release_start(); });
    ASSERT_TRUE(session);
    auto future = boost::asio::co_spawn(f.runtime_pool, f.controller.release_finish(*session),
                                        boost::asio::use_future);
    // Waiting inside the hook makes the order certain: the release has finished before
    // begin_recording gets its device setting and continues.
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  };
  // The press still reports success, because ending early through a release is not a failure to
  // open the microphone.
  ASSERT_TRUE(f.controller.start_dictation());
  EXPECT_FALSE(f.recording());
  EXPECT_EQ(f.state(), DictationState::Idle);
  EXPECT_EQ(f.streams(), 0u);
  EXPECT_EQ(f.captures(), 0u);
  EXPECT_TRUE(logs.contains("Dictation ended while the microphone was starting"));
}

// One call starts a dictation and the next completes it, so each pair of calls below is one full
// dictation. The last call meets a dictation being inserted and can only ask for its cancellation.
TEST(Controller, ToggleStartsCompletesAndMarksCancel) {
  ControllerFixture f;
  auto started = f.run(f.controller.toggle_dictation_once());
  ASSERT_TRUE(started);
  EXPECT_FALSE(*started);
  EXPECT_EQ(f.state(), DictationState::Listening);
  f.clock.advance(10ms);  // no tap rule on the toggle path
  auto done = f.run(f.controller.toggle_dictation_once());
  ASSERT_TRUE(done);
  // The first assertion checks that the call succeeded, this one that it holds a dictation; both
  // are needed before the double dereference below.
  ASSERT_TRUE(*done);
  EXPECT_EQ((*done)->text, "hello world");

  // Nothing typed and no text: nothing to answer.
  f.completion.answer = empty_result(2.0f);
  // This call starts the dictation; the next one completes it with the empty answer, which turns
  // into a success without a result.
  ASSERT_TRUE(f.run(f.controller.toggle_dictation_once()));
  done = f.run(f.controller.toggle_dictation_once());
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);

  // A failed completion is the toggle's error.
  f.completion.answer = fail(std::string("boom"));
  ASSERT_TRUE(f.run(f.controller.toggle_dictation_once()));
  done = f.run(f.controller.toggle_dictation_once());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "boom");

  // No completion is running at this point, so the state is set by hand to reach the branch for a
  // dictation that is being inserted.
  ASSERT_TRUE(f.on_sequence([&f] {
    return f.records.manager.set_dictation_state_for_session(f.records.manager.session_id(), DictationState::Inserting);
  }));
  ASSERT_TRUE(f.run(f.controller.toggle_dictation_once()));
  EXPECT_TRUE(f.records.manager.cancel_while_finishing.load());
}

// Lets a cancel and a long enough release compete for one session. Either may win, but the loser
// must find the session taken: a cancelled dictation is not completed, and a completed one is not
// announced as idle. Fifty runs vary the timing.
TEST(Controller, ACancelAndAReleaseAtOnceHaveOneWinner) {
  for (int i = 0; i < 50; ++i) {
    ControllerFixture f;
    ASSERT_TRUE(f.controller.start_dictation());
    f.clock.advance(1s);  // held long enough: the release would complete it
    // Both threads arrive at this latch before either goes on, so the cancel and the release begin
    // as close together as possible.
    test::Latch go(2);
    std::thread canceller([&] {
      go.arrive_and_wait();
      f.controller.cancel_dictation();
    });
    go.arrive_and_wait();
    auto released = f.run(f.controller.stop_dictation());
    canceller.join();
    ASSERT_TRUE(released) << "run " << i;
    // The manager can be Idle before the recorder is closed, or the other way round, so both are
    // awaited together.
    ASSERT_TRUE(eventually([&] { return !f.recording() && f.state() == DictationState::Idle; })) << "run " << i;
    // A cancel finishes on the blocking pool, so its "idle" event may still be on the way when the
    // state already says Idle. Waiting for the pool makes the list below final.
    f.blocking_pool.wait();
    const auto states = f.states();
    const bool cancelled = states == std::vector<std::string>{"listening", "idle"};
    const bool completed = states == std::vector<std::string>{"listening", "transcribing"};
    // Exactly one of the two must hold. Both false would mean a mixed sequence, such as
    // "transcribing" followed by "idle".
    EXPECT_TRUE(cancelled != completed) << "run " << i;
    EXPECT_EQ(f.completion.calls(), completed ? 1u : 0u) << "run " << i;
  }
}

// A toggle has no key release to wait for, so the refusal that push-to-talk parks must be shown by
// the toggle itself.
TEST(Controller, ToggledMeetingRefusalShowsAtOnce) {
  ControllerFixture f;
  f.meeting_recording = true;
  auto r = f.run(f.controller.toggle_dictation_once());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kMeetingActiveMessage);
  f.settle();
  ASSERT_EQ(f.events_named(kDictationErrorEvent).size(), 1u);
}

// ---- The order of key events of one source

TEST(KeyEventOrder, AReleaseNeverOvertakesItsPress) {
  // Press and release return before their work is done, so only the queue of their source keeps
  // them in order. If the release ran first it would find nothing to end, and the press would then
  // leave the microphone open.
  for (int i = 0; i < 50; ++i) {
    ControllerFixture f;
    f.controller.on_ctrl_win_pressed();
    f.controller.on_ctrl_win_released();
    // The release found the dictation its press started: a tap, so nothing is left open.
    ASSERT_TRUE(eventually([&] { return f.events_named(kStateChangedEvent).size() >= 2 && f.state() == DictationState::Idle; }))
        << "run " << i;
    ASSERT_TRUE(eventually([&] { return !f.recording(); })) << "run " << i;
    // Checks again after the runtime pool has run dry, so that work still queued cannot reopen the
    // microphone unnoticed.
    f.runtime_pool.wait();
    EXPECT_FALSE(f.recording()) << "run " << i;
    EXPECT_EQ(f.state(), DictationState::Idle) << "run " << i;
  }
}

// Runs the same quick tap through both key sources, which have separate queues. A release after a
// refused press must show the parked refusal instead of taking the short hold for a tap.
TEST(KeyEventOrder, AQuickTapDuringAMeetingShowsTheRefusalAndNoHint) {
  const std::string meeting =
      R"({"code":"other","message":"a meeting recording is already active","reason":"meeting-active"})";
  struct Source {
    std::string name;
    std::function<void(DictationController&)> press, release;
    // Gives the test the source's own queue, so that it can block exactly the one its press and
    // release go through.
    KeyEventOrder& (DictationController::*order)();
  };
  const Source sources[] = {
      {"Ctrl+Win", [](DictationController& c) { c.on_ctrl_win_pressed(); },
       [](DictationController& c) { c.on_ctrl_win_released(); }, &DictationController::ctrl_win_order},
      {"global shortcut", [](DictationController& c) { c.on_dictation_shortcut("Alt+Space", KeyState::Pressed); },
       [](DictationController& c) { c.on_dictation_shortcut("Alt+Space", KeyState::Released); },
       &DictationController::shortcut_order},
  };
  for (const auto& source : sources) {
    for (int i = 0; i < 50; ++i) {
      ControllerFixture f;
      f.meeting_recording = true;
      // The release is queued before the press has started: a tap quicker than the press's start.
      test::Latch hold(1);
      (f.controller.*source.order)().post([&hold] { hold.wait(); });
      // Both calls queue behind the waiting job, so the release is already there when the press
      // begins.
      source.press(f.controller);
      source.release(f.controller);
      hold.count_down();
      // The key work is drained first, then the blocking pool, then the pending event deliveries;
      // checking earlier could miss a second error or a late tap hint.
      f.runtime_pool.wait();
      f.blocking_pool.wait();
      f.settle();
      const auto errors = f.events_named(kDictationErrorEvent);
      ASSERT_EQ(errors.size(), 1u) << source.name << ", run " << i;
      EXPECT_EQ(errors[0].payload.dump(), meeting) << source.name << ", run " << i;
      ASSERT_TRUE(f.events_named(kTapAlertEvent).empty()) << source.name << ", run " << i;
      // No "listening" may appear: the press was refused before it began, even with its release
      // already waiting.
      EXPECT_EQ(f.states(), (std::vector<std::string>{"idle"})) << source.name << ", run " << i;
      EXPECT_EQ(f.state(), DictationState::Idle) << source.name << ", run " << i;
    }
  }
}

// Keeps the first completion at its gate while a second press and release arrive. If a release
// held its queue until the completion ended, the busy notice would not come before the gate opens.
TEST(KeyEventOrder, ACompletionDoesNotHoldBackTheNextPress) {
  ControllerFixture f;
  f.completion.gated = true;
  f.controller.on_ctrl_win_pressed();
  // The clock may move only after the press has started its dictation; otherwise the hold would
  // measure 0 ms and the release would be a tap.
  ASSERT_TRUE(eventually([&] { return f.recording(); }));
  f.clock.advance(1s);
  f.controller.on_ctrl_win_released();
  ASSERT_TRUE(eventually([&] { return f.completion.calls() == 1; }));
  // The completion is still running; the next press is answered at once, the busy notice at its
  // release.
  f.controller.on_ctrl_win_pressed();
  f.controller.on_ctrl_win_released();
  ASSERT_TRUE(eventually([&] {
    f.settle();
    return f.events_named(kBusyEvent).size() == 1;
  }));
  // The second press and release must not have started a completion of their own.
  EXPECT_EQ(f.completion.calls(), 1u);
  // Lets the blocked thread finish now, so the fixture need not sit out the 5 second limit when it
  // joins the pools.
  f.completion.release_gate();
}

// A Ctrl+Win press whose start is done and whose microphone is still opening, until open().
struct PressHeldAtTheMicrophone {
  // Returns once the press has reached the device hook, so the caller knows the dictation is
  // listening and its recorder not yet started. The hook keeps a pointer to this object, which
  // must therefore stay alive until the opening has passed.
  explicit PressHeldAtTheMicrophone(ControllerFixture& f) {
    f.on_audio_device = [this] {
      opening.count_down();
      hold.wait();
    };
    f.controller.on_ctrl_win_pressed();
    opening.wait();
  }
  // Each test must call this before it ends, or a thread would still be waiting in the hook when
  // the fixture shuts down.
  void open() { hold.count_down(); }

  // The two latches work in opposite directions: the opening thread counts this one down to report
  // its arrival, and the test counts down the other to let it go on. Both serve a single opening.
  test::Latch opening{1};
  test::Latch hold{1};
};

// The state must reach Idle while the opening is still held, which shows that a cancel is not
// queued behind the press's slow part.
TEST(KeyEventOrder, ACancelDoesNotWaitForTheMicrophoneToOpen) {
  ControllerFixture f;
  PressHeldAtTheMicrophone press(f);
  f.controller.on_ctrl_win_cancel();
  EXPECT_TRUE(eventually([&] { return f.state() == DictationState::Idle; }));
  press.open();
  // The opening finds its dictation cancelled and closes the microphone again.
  EXPECT_TRUE(eventually([&] { return f.states().size() == 2 && !f.recording(); }));
  f.blocking_pool.wait();
  EXPECT_FALSE(f.recording());
  EXPECT_EQ(f.states(), (std::vector<std::string>{"listening", "idle"}));
  // The opening resumed after the cancel, so a missing check there would show up as a started
  // stream.
  EXPECT_EQ(f.streams(), 0u);
}

// The tap hint must arrive before open() is called, so a release that waited for the microphone
// would fail here and not merely be late.
TEST(KeyEventOrder, AReleaseWhileTheMicrophoneOpensEndsAsATap) {
  ControllerFixture f;
  PressHeldAtTheMicrophone press(f);
  // Released from another thread while the press's microphone is still opening: the release's
  // hand-over runs on the sequence at once and ends the dictation as a tap.
  std::thread([&f] { f.controller.on_ctrl_win_released(); }).join();
  ASSERT_TRUE(eventually([&] {
    f.settle();
    return f.state() == DictationState::Idle && f.events_named(kTapAlertEvent).size() == 1;
  }));
  press.open();
  // The opening finds its dictation ended and closes the microphone; nothing else starts.
  ASSERT_TRUE(eventually([&] { return !f.recording(); }));
  f.blocking_pool.wait();
  f.runtime_pool.wait();
  EXPECT_FALSE(f.recording());
  EXPECT_EQ(f.streams(), 0u);
  EXPECT_EQ(f.captures(), 0u);
  EXPECT_EQ(f.completion.calls(), 0u);
}

// If the opening waited for the blocked sequence to confirm its session, the two would hold each
// other up at quit. Closing the session has to make that wait end without an answer.
TEST(KeyEventOrder, AMicrophoneOpeningAtQuitDoesNotWaitForAStoppedSequence) {
  ControllerFixture f;
  PressHeldAtTheMicrophone press(f);
  test::Latch sequence_held(1);
  test::Latch sequence_free(1);
  // The quit: the session closes and the sequence stops running jobs (here: one job never ends).
  boost::asio::post(f.session.sequence(), [&] {
    sequence_held.count_down();
    sequence_free.wait();
  });
  // The job must already occupy the sequence before the session closes, or the opening could still
  // get its answer and the test would prove nothing.
  sequence_held.wait();
  f.session.close();
  press.open();
  // The opening gives up on the sequence, closes the microphone and starts nothing.
  EXPECT_TRUE(eventually([&] { return !f.recording(); }));
  EXPECT_EQ(f.streams(), 0u);
  EXPECT_EQ(f.captures(), 0u);
  // A press after the close must fail at once instead of waiting for the sequence, which is still
  // blocked here.
  EXPECT_FALSE(f.controller.start_dictation());
  // Frees the blocked job so that the sequence can wind down with the fixture.
  sequence_free.count_down();
}

// The same shortcut works in two ways depending on the push_to_talk setting. In hold mode press
// and release frame the dictation; in toggle mode the first press starts it, the release is
// ignored and the second press completes it.
TEST(KeyEventOrder, GlobalShortcutHoldsToTalkOrToggles) {
  {
    ControllerFixture f;
    f.controller.on_dictation_shortcut("CommandOrControl+Shift+Space", KeyState::Pressed);
    ASSERT_TRUE(eventually([&] { return f.recording(); }));
    f.clock.advance(1s);
    f.controller.on_dictation_shortcut("CommandOrControl+Shift+Space", KeyState::Released);
    ASSERT_TRUE(eventually([&] { return f.completion.calls() == 1 && f.state() == DictationState::Idle; }));
  }
  {
    ControllerFixture f;
    f.push_to_talk = false;
    f.controller.on_dictation_shortcut("CommandOrControl+Shift+Space", KeyState::Pressed);
    ASSERT_TRUE(eventually([&] { return f.recording(); }));
    // Toggle mode acts on presses only.
    f.controller.on_dictation_shortcut("CommandOrControl+Shift+Space", KeyState::Released);
    // The clock has not moved since the first press. In hold mode that would be a tap; here the
    // second press must still complete the dictation.
    f.controller.on_dictation_shortcut("CommandOrControl+Shift+Space", KeyState::Pressed);
    ASSERT_TRUE(eventually([&] { return f.completion.calls() == 1 && f.state() == DictationState::Idle; }));
    f.runtime_pool.wait();
    EXPECT_EQ(f.completion.calls(), 1u);
    EXPECT_FALSE(f.recording());
  }
}

// ---- The commands

struct CommandFixture : ControllerFixture {
  std::shared_ptr<stt::DictationStream> stream =
      stt::DictationStream::create(runtime_pool.get_executor());
  DictationCommands parts{controller, records, overlay, recorder, voice_activity, platform, stream,
                          runtime_pool.get_executor()};
  // The dispatcher's tasks run on the runtime pool, so the test thread is free to wait for the
  // reply.
  bridge::Dispatcher dispatcher{app, [this](std::function<void()> task) {
                                    boost::asio::post(runtime_pool, std::move(task));
                                  }};
  CommandFixture() { dictation::bind_dictation_commands(dispatcher, parts); }

  // Turns the reply callback into a blocking call. The promise is shared with the callback, so a
  // reply that comes after the timeout still finds it alive. A missing reply is returned as the
  // error "no reply".
  Result<desktop::json> call(std::string command) {
    auto promise = std::make_shared<std::promise<Result<desktop::json>>>();
    auto future = promise->get_future();
    desktop::InvokeRequest request{
        .command = command,
        .payload = desktop::json::object(),
        .window_label = "main",
        .single_webview = true,
        .reply = desktop::Reply(command, [promise](Result<desktop::json> r) { promise->set_value(std::move(r)); })};
    desktop::deliver_invoke([this](desktop::InvokeRequest& r) { return dispatcher.dispatch_command(r); },
                            std::move(request));
    if (future.wait_for(10s) != std::future_status::ready) return fail(std::string("no reply"));
    return future.get();
  }
};

// With nothing running each command still succeeds: the status has its resting values, and the
// partial text and the level are JSON null.
TEST(DictationCommands, StatusPartialAndLevelWhileIdle) {
  CommandFixture f;
  auto status = f.call("get_dictation_status");
  ASSERT_TRUE(status);
  // Comparing the dump fixes the names, the order of the keys and the null fields, all of which
  // make up the answer the interface gets.
  EXPECT_EQ(status->dump(),
            R"({"state":"idle","partial_text":null,"model_available":true,"audio_level":0.0,"is_speech":false,)"
            R"("recording_seconds":0.0,"intent":null})");
  EXPECT_EQ(*f.call("get_dictation_partial"), nullptr);
  EXPECT_EQ(*f.call("get_audio_level"), nullptr);  // not listening
}

// The alert and the pill share one window. Dismissing the alert while listening shrinks the window
// back to the pill; with no dictation left it hides the window.
TEST(DictationCommands, DismissingTheAlertBringsBackThePillOrHides) {
  CommandFixture f;
  ASSERT_TRUE(f.controller.start_dictation());
  f.notices.emit_dictation_tap_alert();
  f.settle();
  auto overlay = f.app->window(kOverlayLabel);
  EXPECT_EQ(overlay->size()->width, kAlertSize.width);
  ASSERT_EQ(*f.call("dismiss_tap_alert"), nullptr);
  EXPECT_FALSE(f.records.overlay_alert_active.load());
  f.settle();
  EXPECT_TRUE(overlay->visible());
  EXPECT_EQ(overlay->size()->width, kPillSize.width);

  ASSERT_EQ(*f.call("cancel_dictation"), nullptr);
  // The cancel has ended the dictation, so this alert is up on its own and its dismissal has no
  // pill to return to.
  f.notices.emit_dictation_offline_alert();
  f.settle();
  EXPECT_TRUE(overlay->visible());
  ASSERT_EQ(*f.call("dismiss_tap_alert"), nullptr);
  f.settle(100ms);
  EXPECT_FALSE(overlay->visible());
}

TEST(DictationCommands, ToggleAnswersTheResultOrNull) {
  CommandFixture f;
  // The first toggle starts a dictation and answers null; the result comes with the second one.
  EXPECT_EQ(*f.call("toggle_dictation"), nullptr);
  EXPECT_EQ(f.state(), DictationState::Listening);
  auto done = f.call("toggle_dictation");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->dump(),
            R"({"text":"hello world","raw_text":null,"polished":false,"duration_seconds":1.5,"injected":true})");
  // A completion's error must reach the page as a failed command, with its text unchanged, and not
  // as a null answer.
  f.completion.answer = fail(std::string("no speech"));
  EXPECT_EQ(*f.call("toggle_dictation"), nullptr);
  auto failed = f.call("toggle_dictation");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no speech");
}

}  // namespace
}  // namespace fenlo::dictation
