/*
 * Exercises the dictation state manager, the teardown of a dictation session and the guard between
 * app restarts and recording starts. The state tests drive a DictationManager directly with a step
 * clock and check what a change does to the session number, start stamp, cancel flag and stored
 * context. The teardown tests go through a fixture and read its recorder, stream entry and capture
 * thread after a stop or reset. Session numbers tie the two together: a call that carries an older
 * number must not change the newer dictation's state or stream entry.
 */
#include <thread>

#include "dictation/finish.hpp"
#include "dictation/voice_activity.hpp"
#include "support/decimal_comma_locale.hpp"
#include "support/latch.hpp"
#include "support/log_capture.hpp"
#include "support/waits.hpp"
#include "dictation/dictation_fixture.hpp"

namespace fenlo::dictation {
namespace {

using namespace std::chrono_literals;
using S = DictationState;

// Changes the state without naming a session, so it acts on whichever dictation is current.
void set(DictationManager& m, S s) {
  m.set_dictation_state(s);
}

// The rows run on one manager, so their order matters. The session number rises only when
// Listening follows Idle: entering Listening twice in a row keeps 1, and the Listening after the
// idle rows gives 2.
TEST(DictationState, TransitionSideEffects) {
  struct Step {
    S to;
    std::uint64_t session;
    // Whether a start stamp exists after the change. In this table Listening is the one state that
    // leaves a stamp.
    bool started_set;
    bool context_kept;  // the stored context survives the change
  };
  // One dictation's path plus the edges: re-entering a state, idle to idle, a second dictation.
  const Step steps[] = {
      {S::Listening, 1, true, true},     {S::Listening, 1, true, true},
      {S::Transcribing, 1, false, true}, {S::Processing, 1, false, true},
      {S::Inserting, 1, false, true},    {S::Idle, 1, false, false},
      {S::Idle, 1, false, false},        {S::Listening, 2, true, true},
      {S::Idle, 2, false, false},
  };
  test::StepClock clock;
  DictationManager m(clock);
  for (const auto& step : steps) {
    // Stored only while a dictation runs.
    const bool stored = m.store_dictation_context(m.session_id(), "selected", "selected_text");
    // The state here is still the one before the step, so the store fails for the first row and
    // for the two rows that start from Idle. The Listening rows among them therefore expect an
    // empty text and "none" below, even though context_kept is true.
    EXPECT_EQ(stored, m.dictation_state() != S::Idle);
    // Raised again before every change, so the check below shows whether the change cleared it.
    // Arriving at Idle clears it, also from Idle, while entering Listening leaves it raised.
    m.cancel_while_finishing.store(true);
    const auto before = clock.now();
    // The clock moves between the reading and the change, so a fresh stamp is strictly later than
    // the reading. In the second row a stamp kept from the first Listening would not be later, and
    // the check would fail.
    clock.advance(10ms);
    set(m, step.to);
    const auto label = log_name(step.to);
    EXPECT_EQ(m.dictation_state(), step.to) << label;
    EXPECT_EQ(m.session_id(), step.session) << label;
    EXPECT_EQ(m.recording_started_at().has_value(), step.started_set) << label;
    if (step.started_set) {
      EXPECT_GT(*m.recording_started_at(), before) << label;  // restamped
    }
    const bool idle = step.to == S::Idle;
    EXPECT_EQ(m.cancel_while_finishing.load(), !idle) << label;
    auto [text, source] = m.dictation_context_snapshot();
    if (stored && step.context_kept) {
      EXPECT_EQ(text, "selected") << label;
      EXPECT_EQ(source, "selected_text") << label;
    } else {
      EXPECT_EQ(text, "") << label;
      EXPECT_EQ(source, "none") << label;
    }
    EXPECT_EQ(m.is_dictation_active(), !idle) << label;
  }
}

// A plain change out of Listening drops the start stamp, as the table above expects, but
// try_stop_listening keeps it. The later changes to Processing and Idle leave it alone, so the
// recording's start can still be read after the stop.
TEST(DictationState, HandOverKeepsTheStartStampUntilTheNextListening) {
  test::LogCapture logs("fenlo_lib::dictation");
  test::StepClock clock;
  DictationManager m(clock);
  set(m, S::Listening);
  const auto started = m.recording_started_at();
  ASSERT_TRUE(m.try_stop_listening());
  EXPECT_TRUE(logs.contains("Dictation state: Listening -> Transcribing (atomic)"));
  EXPECT_EQ(m.recording_started_at(), started);
  // The state is already Transcribing, so a second stop reports false, logs the state it found and
  // changes nothing.
  EXPECT_FALSE(m.try_stop_listening());
  EXPECT_TRUE(logs.contains("try_stop_listening: state was Transcribing, not Listening"));
  set(m, S::Processing);
  EXPECT_EQ(m.recording_started_at(), started);
  set(m, S::Idle);
  EXPECT_EQ(m.recording_started_at(), started);
  EXPECT_TRUE(logs.contains("Dictation state: Processing -> Idle"));
}

TEST(DictationState, ExactlyOneConcurrentStopWins) {
  test::StepClock clock;
  DictationManager m(clock);
  // One round may miss a race, so it is repeated. Each round ends in Idle, which makes the next
  // Listening a new dictation.
  for (int round = 0; round < 50; ++round) {
    set(m, S::Listening);
    constexpr int kThreads = 16;
    // Sized to the thread count, so that no thread tries to stop before all 16 are running.
    // Without it the first could finish before the last was created, and the calls would hardly
    // overlap.
    test::Latch start(kThreads);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        // The check of the state and the change to Transcribing must be one atomic step. If two
        // threads could both see Listening, the count would reach 2.
        if (m.try_stop_listening()) ++winners;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(winners.load(), 1) << round;
    set(m, S::Idle);
  }
}

// Concurrent presses: exactly one begins a dictation, and the others learn that one runs.
TEST(DictationState, ExactlyOneConcurrentBeginWins) {
  test::StepClock clock;
  DictationManager m(clock);
  for (int round = 0; round < 50; ++round) {
    constexpr int kThreads = 16;
    test::Latch start(kThreads);
    std::atomic<int> winners{0};
    std::atomic<std::uint64_t> began{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        // A session number comes back only to the caller that began the dictation, so began is
        // written by the winner alone and can be compared with the manager's current number.
        if (auto session = m.begin_listening()) {
          ++winners;
          began = *session;
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(winners.load(), 1) << round;
    EXPECT_EQ(began.load(), m.session_id());
    // state_of answers for the current session and gives nothing for the number just below it, so
    // a late caller can tell that its dictation is over.
    EXPECT_EQ(m.state_of(began.load()), S::Listening);
    EXPECT_FALSE(m.state_of(began.load() - 1).has_value());  // an older session
    set(m, S::Idle);
  }
}

// A conditional change needs both the session number and the expected state to match. Each refused
// row breaks just one of the two, so neither check can stand in for the other.
TEST(DictationState, ConditionalChangesNeedTheirSessionAndState) {
  struct Case {
    const char* what;
    bool own_session;
    S expected;
    bool changed;
  };
  const Case cases[] = {
      {"its session in the expected state", true, S::Listening, true},
      {"its session in another state", true, S::Transcribing, false},
      {"an older session", false, S::Listening, false},
  };
  for (const auto& c : cases) {
    test::StepClock clock;
    DictationManager m(clock);
    const auto session = m.begin_listening();
    ASSERT_TRUE(session.has_value());
    const std::uint64_t asked = c.own_session ? *session : *session - 1;
    EXPECT_EQ(m.set_dictation_state_if(asked, c.expected, S::Idle), c.changed) << c.what;
    EXPECT_EQ(m.dictation_state(), c.changed ? S::Idle : S::Listening) << c.what;
    // This matters for the refused rows: the dictation still listens, so a second begin must be
    // turned away. After a successful change the state is Idle and either result passes.
    EXPECT_FALSE(m.begin_listening().has_value() && !c.changed) << c.what;
  }
}

TEST(DictationState, SessionChecksRefuseOlderDictations) {
  test::StepClock clock;
  DictationManager m(clock);
  EXPECT_FALSE(m.store_dictation_context(0, "text", "before_cursor"));  // idle
  set(m, S::Listening);
  const auto first = m.session_id();
  set(m, S::Idle);
  set(m, S::Listening);
  EXPECT_FALSE(m.store_dictation_context(first, "old", "selected_text"));
  // The manager is already Listening, so only the old number can cause the refusal. The next check
  // shows that the refused call did not start another session either.
  EXPECT_FALSE(m.set_dictation_state_for_session(first, S::Listening));
  EXPECT_EQ(m.session_id(), first + 1);
  EXPECT_TRUE(m.store_dictation_context(first + 1, "new", "last_dictation"));
  // The snapshot holds the accepted text and source, so nothing of the refused "old" store was
  // kept.
  EXPECT_EQ(m.dictation_context_snapshot(), (std::pair<std::string, std::string>{"new", "last_dictation"}));
  EXPECT_TRUE(m.set_dictation_state_for_session(first + 1, S::Transcribing));
  EXPECT_EQ(m.dictation_state(), S::Transcribing);
}

// The whole dump is compared as text, so the order of the fields counts, as do the nulls for
// missing values and the "0.0" form of zero.
TEST(DictationState, StatusSerialisesFieldsInOrderWithShortestFloats) {
  DictationStatus status;
  EXPECT_EQ(to_json(status).dump(),
            R"({"state":"idle","partial_text":null,"model_available":true,"audio_level":0.0,)"
            R"("is_speech":false,"recording_seconds":0.0,"intent":null})");
  status.state = S::Processing;
  status.partial_text = "hello";
  // As a double, 1.1f is about 1.1000000238, and printing that would show the extra digits. The
  // expected "1.1" is the shortest text that still names the same float.
  status.recording_seconds = 1.1f;
  EXPECT_EQ(to_json(status)["recording_seconds"].dump(), "1.1");
  EXPECT_EQ(to_json(status)["state"], "processing");
  // JSON has no number for infinity, so a value that is not finite becomes null.
  EXPECT_TRUE(f32_json(std::numeric_limits<float>::infinity()).is_null());
}

// The toolkit sets the C locale from the user's environment; a decimal comma there must not
// change the numbers the pages get.
TEST(DictationState, NumbersReachThePagesWholeUnderADecimalCommaLocale) {
#ifdef _WIN32
  GTEST_SKIP() << "the decimal-comma locales are built with glibc's localedef";
#endif
  test::DecimalCommaLocales locales;
  for (const std::string name : {"sv_SE", "de_DE"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(locales.make(name)) << "localedef could not build " << name;
    test::ScopedLocale locale(name + ".UTF-8");
    ASSERT_TRUE(locale.set());
    // Proves that the comma is really in force; under a point locale the checks below would pass
    // without testing anything.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");

    DictationStatus status;
    status.audio_level = 0.42f;
    status.recording_seconds = 2.75f;
    EXPECT_EQ(to_json(status)["audio_level"].dump(), "0.42");
    EXPECT_EQ(to_json(status)["recording_seconds"].dump(), "2.75");
    // Small values are written with an exponent, a second number form that must also keep its
    // decimal point.
    EXPECT_EQ(to_json(AudioLevel{.level = 1.5e-05f})["level"].dump(), "1.5e-05");
    EXPECT_EQ(to_json(DictationResult{.text = "hi", .duration_seconds = 0.3f})["duration_seconds"].dump(), "0.3");
  }
}

// ---- session teardown ----------------------------------------------------------------------

TEST(DictationSessionTeardown, StopLeavesANewerSessionsRecordsAlone) {
  DictationFixture f;
  auto [writer, receiver] = StatusCell::create();
  bool aborted = false;
  // The entry holds the status receiver, an abort callback and the session number 7. The callback
  // just raises a flag, which lets the test tell a dropped entry from an aborted one.
  f.session.store_stream_task({std::move(receiver), [&] { aborted = true; }, 7});
  {
    ASSERT_TRUE(f.recorder.start_recording(std::nullopt).has_value());
  }
  f.session.begin_feeder(7, f.recorder.take_recorded_chunks());
  // Shared with the thread's function, so the flag stays alive for as long as either side uses it.
  // The thread ignores its stop token and ends only once the flag is set, which keeps it running
  // through the first stop.
  auto release = std::make_shared<std::atomic<bool>>(false);
  CaptureThread capture("selection-capture", nullptr, [release](std::stop_token) {
    while (!*release) std::this_thread::sleep_for(1ms);
  });
  f.records.context_capture_thread.store(std::move(capture));

  // Abort is requested here, yet session 7's entry must survive: the number is compared before the
  // abort flag has any effect.
  f.session.stop_dictation_session(6, true);  // an older session
  EXPECT_EQ(f.feeder().stream_wanted_session, 7u);
  EXPECT_EQ(f.feeder().stream_task_session, std::optional<std::uint64_t>(7));
  EXPECT_FALSE(aborted);
  EXPECT_FALSE(f.feeder().stopped);
  EXPECT_FALSE(f.recorder.is_recording());  // the recorder, stream and thread go regardless
  EXPECT_EQ(f.stream_shutdowns, 1);
  EXPECT_FALSE(f.records.context_capture_thread.take().has_value());
  *release = true;  // no longer waited for, but kept: the owner still joins it
  EXPECT_TRUE(f.records.context_capture_thread.join_all_for(10s));

  f.session.stop_dictation_session(7, false);  // its own entry, not aborted
  EXPECT_EQ(f.feeder().stream_wanted_session, 0u);
  EXPECT_FALSE(aborted);
  EXPECT_TRUE(f.feeder().stopped);
  EXPECT_FALSE(f.feeder().stream_task_session.has_value());
  writer.set(StreamStartStatus::Ready);  // no receiver left: ignored, no crash
  std::this_thread::sleep_for(5ms);
}

// With the flag true, a stop for the matching session drops the entry and also runs its abort
// callback before returning.
TEST(DictationSessionTeardown, StopAbortsItsOwnStreamStart) {
  DictationFixture f;
  auto [writer, receiver] = StatusCell::create();
  bool aborted = false;
  f.session.store_stream_task({std::move(receiver), [&] { aborted = true; }, 3});
  f.session.stop_dictation_session(3, true);
  EXPECT_FALSE(f.feeder().stream_task_session.has_value());
  EXPECT_TRUE(aborted);
}

TEST(DictationSessionTeardown, ResetToIdleActsOnlyForTheCurrentSession) {
  DictationFixture f;
  const auto session = f.listen();
  // The checks that follow rely on on_sequence having run the reset by the time it returns.
  f.on_sequence([&f, session] { f.session.reset_dictation_to_idle(session - 1); });
  EXPECT_EQ(f.records.manager.dictation_state(), S::Listening);
  EXPECT_TRUE(f.app->events().empty());
  EXPECT_TRUE(f.tray.states.empty());

  // The overlay is shown first, so finding it hidden at the end proves that the reset hid it.
  f.overlay.show_dictation_overlay_pill();
  f.on_sequence([&f, session] { f.session.reset_dictation_to_idle(session); });
  EXPECT_EQ(f.records.manager.dictation_state(), S::Idle);
  EXPECT_EQ(f.tray.states, std::vector<app::TrayState>{app::TrayState::Idle});
  auto idle = f.events_named(kStateChangedEvent);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].target, "*");
  EXPECT_EQ(idle[0].payload["state"], "idle");
  EXPECT_TRUE(idle[0].payload["partial_text"].is_null());
  f.settle(60ms);
  EXPECT_FALSE(f.app->window(kOverlayLabel)->visible());
}

TEST(DictationSessionTeardown, ResetToIdleLeavesAShowingAlertUp) {
  DictationFixture f;
  const auto session = f.listen();
  f.notices.emit_dictation_offline_alert();
  f.settle();
  f.on_sequence([&f, session] { f.session.reset_dictation_to_idle(session); });
  // Longer than the 60ms allowed for the hide in the test above, so a hide started by the reset
  // would have shown by now.
  f.settle(100ms);
  EXPECT_TRUE(f.app->window(kOverlayLabel)->visible());
}

TEST(DictationSessionTeardown, JoinIsBoundedAndLogsTheWait) {
  test::LogCapture logs("fenlo_lib::dictation_commands");
  DictationFixture f;
  f.session.join_context_capture_thread();  // nothing stored: returns at once, logs nothing
  EXPECT_FALSE(logs.contains("Context capture thread"));

  CaptureThread quick("selection-capture", nullptr, [](std::stop_token) {});
  // A join that had to wait could log a longer time than the exact "0ms" expected below.
  ASSERT_TRUE(test::eventually([&] { return quick.finished(); }));  // finished before the join looks
  f.records.context_capture_thread.store(std::move(quick));
  f.session.join_context_capture_thread();
  EXPECT_TRUE(logs.contains("Context capture thread joined in 0ms"));

  // A thread that never ends: the manual clock passes the 3 s bound and the thread is left.
  auto release = std::make_shared<std::atomic<bool>>(false);
  CaptureThread stuck("selection-capture", nullptr, [release](std::stop_token) {
    while (!*release) std::this_thread::sleep_for(1ms);
  });
  f.records.context_capture_thread.store(std::move(stuck));
  f.session.join_context_capture_thread();
  EXPECT_TRUE(logs.contains("did not stop in time; detaching it"));
  EXPECT_FALSE(f.records.context_capture_thread.join_all_for(0s));  // still running, still kept
  *release = true;
  EXPECT_TRUE(f.records.context_capture_thread.join_all_for(10s));
}

TEST(DictationSessionTeardown, StatusCellWakesReadersOnChangeAndClose) {
  auto [writer, receiver] = StatusCell::create();
  EXPECT_EQ(receiver.current(), StreamStartStatus::Pending);
  EXPECT_FALSE(receiver.wait_changed(1ms).has_value());
  // The writer moves into the thread's function and is destroyed with it, so joining the thread
  // also closes the cell.
  std::thread t([w = std::move(writer)]() mutable {
    std::this_thread::sleep_for(5ms);
    w.set(StreamStartStatus::Failed);
  });
  EXPECT_EQ(receiver.wait_changed(5s), StreamStartStatus::Failed);
  t.join();  // the writer is gone now
  const auto before = std::chrono::steady_clock::now();
  // A timeout and a closed cell both return nothing, so the elapsed time tells them apart: under
  // 1s of the allowed 5s means that the close ended the wait.
  EXPECT_FALSE(receiver.wait_changed(5s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

}  // namespace
}  // namespace fenlo::dictation

namespace fenlo::app {
namespace {

TEST(RestartReservation, StartsHoldOffARestartAndARestartRefusesStarts) {
  dictation::DictationFixture f;
  desktop::WindowConfig main;
  main.label = "main";
  // Created hidden, so that its being visible later shows that the refused start brought it up.
  main.visible = false;
  ASSERT_TRUE(f.app->create_window(main).has_value());
  RestartReservation r;
  {
    // The hold lasts as long as this object. Leaving the block ends it, and only then can the
    // restart be reserved.
    auto hold = r.block_recording_during_restart(*f.app);
    ASSERT_TRUE(hold.has_value());
    EXPECT_FALSE(r.try_reserve_restart());  // a start is under way
  }
  EXPECT_TRUE(r.try_reserve_restart());
  // A refused start returns an error instead of a hold, shows the main window and sends it one
  // blocked event. The failed restart attempt above sent none, so the count is exactly one.
  auto refused = r.block_recording_during_restart(*f.app);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "restart-pending");
  EXPECT_TRUE(f.app->window("main")->visible());
  auto blocked = f.events_named(kAppUpdateBlockedEvent);
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].target, "main");
  // Giving up the reservation lets recordings start again. The hold from the next line is a
  // temporary and ends with that statement.
  r.release_reservation();
  EXPECT_TRUE(r.block_recording_during_restart(*f.app).has_value());
}

}  // namespace
}  // namespace fenlo::app

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace fenlo::dictation {
namespace {

// Teardown from a runtime task: the recorder stop and the join run on the blocking pool, and the
// task resumes on the runtime.
TEST(DictationSessionTeardown, RuntimeTasksHandTheBlockingStepsToThePool) {
  DictationFixture f;
  {
    ASSERT_TRUE(f.recorder.start_recording(std::nullopt).has_value());
  }
  CaptureThread capture("selection-capture", nullptr, [](std::stop_token) {});
  f.records.context_capture_thread.store(std::move(capture));

  boost::asio::io_context runtime;
  boost::asio::thread_pool pool(2);
  std::thread::id runtime_thread;
  std::atomic<bool> finished{false};
  // This only queues the coroutine; its body starts when the runner thread calls run, so the
  // thread id it stores is the runner's. The locals captured by reference outlive it because the
  // runner is joined in this scope.
  boost::asio::co_spawn(
      runtime,
      [&]() -> boost::asio::awaitable<void> {
        runtime_thread = std::this_thread::get_id();
        co_await f.session.join_context_capture_thread_on(pool.get_executor());
        // The wait itself happens on the pool, but the coroutine must come back to the runtime
        // thread before it goes on.
        EXPECT_EQ(std::this_thread::get_id(), runtime_thread);
        co_await f.session.stop_dictation_session_on(pool.get_executor(), 1, false);
        EXPECT_EQ(std::this_thread::get_id(), runtime_thread);
        // A detached coroutine reports no result or exception to the test, so this flag is the
        // proof that it got to its end.
        finished = true;
      },
      boost::asio::detached);
  std::thread runner([&] { runtime.run(); });
  runner.join();
  // Joined before the results are read, since the stop wrote the shutdown count and thread id from
  // a pool thread.
  pool.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(f.records.context_capture_thread.take().has_value());
  EXPECT_FALSE(f.recorder.is_recording());
  EXPECT_EQ(f.stream_shutdowns, 1);
  EXPECT_NE(f.stream_shutdown_thread, runtime_thread);  // it ran on the pool
}

}  // namespace
}  // namespace fenlo::dictation
