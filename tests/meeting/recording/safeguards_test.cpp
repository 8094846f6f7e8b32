// The recording safeguards on a fake clock: which warning each rule raises and when, what keeping
// the recording does, how a countdown starts and runs out, and the watchdog's rounds with fake
// peers (emission on change, the overlay and the beep once per new warning, the automatic stop).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/fake_auth.hpp"
#include "meeting/recording/module.hpp"
#include "meeting/recording/safeguards.hpp"
#include "support/fake_core.hpp"

namespace fenlo::meeting {
namespace {

using namespace std::chrono_literals;
using settings::AutoStopMode;
using R = recording::MeetingEndReason;

// Tests the rules that warn about a recording and end it, from the inside out. The first fixture
// calls the state's round() directly with chosen inputs and a fake clock. The second runs the
// watchdog loop on a thread and records what it asks of its peers. The last tests cover the
// automatic stop coroutine and the wiring in the core. Throughout, begin() comes first, time moves
// by the fake clock, and a round turns the elapsed time and the inputs into a snapshot.
constexpr std::string_view kId = "session-1";

capture::CaptureHealth health(capture::CaptureSourceState mic, capture::CaptureSourceState system = capture::CaptureSourceState::Disabled) {
  return capture::CaptureHealth{.session_id = std::string(kId), .microphone = mic, .system = system};
}

// A test calls begin(), changes the inputs in `in` between rounds and judges each outcome. Nothing
// happens between rounds, so a rule can fire only in a call of after().
class Safeguards : public ::testing::Test {
 protected:
  // Can be called again within a test to start afresh, but of the inputs it resets just the mode;
  // hours, microphone and health keep their last values.
  void begin(AutoStopMode mode = AutoStopMode::ask, std::optional<std::int64_t> calendar_end = std::nullopt,
             std::optional<settings::MeetingApplication> call_app = std::nullopt) {
    in.mode = mode;
    state.begin(std::string(kId), calendar_end, std::move(call_app), mode);
  }
  // A jump of any length is a single round: after(600s) runs the rules once, 600 s later, not once
  // a second.
  recording::RoundOutcome after(std::chrono::seconds time) {
    clock.advance(time);
    return state.round(kId, in);
  }
  std::optional<R> reason_after(std::chrono::seconds time) { return after(time).snapshot.reason; }
  // Calendar ends are given in milliseconds of wall time. Passing the current value makes an event
  // whose end has already been reached.
  std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  }

  // Declared before the state, which is built on it; members are initialised in the order of their
  // declaration.
  FakeClock clock;
  recording::SafeguardsState state{clock};
  recording::RoundInputs in{.health = health(capture::CaptureSourceState::Receiving)};
};

// Pins the whole table of countdowns. Only the maximum length counts down in the never mode, a
// capture failure does so in no mode, and ask gives the calendar and the time limit 300 s instead
// of 30.
TEST_F(Safeguards, CountdownsByReasonAndMode) {
  using C = std::optional<std::uint64_t>;
  struct Row {
    R reason;
    C quick, ask, never;
  };
  const Row rows[] = {{R::MaximumLength, 30, 30, 30}, {R::CaptureFailure, {}, {}, {}}, {R::MeetingEnded, 30, 30, {}},
                      {R::Silence, 30, 30, {}},       {R::CalendarEnd, 30, 300, {}},  {R::TimeLimit, 30, 300, {}}};
  for (const auto& r : rows) {
    EXPECT_EQ(recording::warning_countdown(r.reason, AutoStopMode::quick), r.quick) << to_string(r.reason);
    EXPECT_EQ(recording::warning_countdown(r.reason, AutoStopMode::ask), r.ask) << to_string(r.reason);
    EXPECT_EQ(recording::warning_countdown(r.reason, AutoStopMode::never), r.never) << to_string(r.reason);
  }
}

// Walks up to the limit of 28,800 s, which is eight hours: 479 rounds of 60 s make 28,740 s, 59
// more make 28,799 s without a warning, and the next second raises it.
TEST_F(Safeguards, MaximumLengthStopsThirtySecondsLaterWhateverTheMode) {
  begin(AutoStopMode::never);
  // Without a limit set by the user, the time limit rule cannot speak up before the maximum
  // length.
  in.max_recording_hours.reset();
  state.note_speech_activity(kId);
  auto first = after(0s);
  // Before the first warning the snapshot carries id 0, and the dump fixes the order of its keys.
  EXPECT_EQ(desktop::json(to_json(first.snapshot)).dump(),
            R"({"session_id":"session-1","reason":null,"warning_id":0,"countdown_seconds":null,"seconds_remaining":null})");
  // Speech is noted every minute because silence would be reported after 600 s.
  for (int i = 0; i < 479; ++i) {
    state.note_speech_activity(kId);  // keeps the silence rule quiet
    ASSERT_FALSE(after(60s).snapshot.reason) << i;
  }
  state.note_speech_activity(kId);
  auto raised = after(59s);
  ASSERT_EQ(raised.snapshot.reason, std::nullopt) << "28,799 s";
  raised = after(1s);
  EXPECT_EQ(raised.snapshot.reason, R::MaximumLength);
  EXPECT_TRUE(raised.newly_raised);
  EXPECT_TRUE(raised.beep);
  // At whole seconds the figure is the time left plus one, so 30 s left reads 31. Unlike the other
  // countdowns tested here, this one does not wait for the warning to be shown.
  EXPECT_EQ(raised.snapshot.seconds_remaining, 31u) << "the deadline starts at once";
  // This is the one warning here that keeping cannot dismiss: the call fails and the countdown
  // runs on.
  EXPECT_EQ(state.keep(kId).error(), "recording has reached its maximum length");
  EXPECT_EQ(state.snapshot()->reason, R::MaximumLength) << "the warning stays";
  // 29 s after the warning nothing happens yet; the 30th second brings the stop.
  EXPECT_FALSE(after(29s).stop);
  auto stopped = after(1s);
  EXPECT_TRUE(stopped.stop);
  EXPECT_FALSE(state.snapshot()) << "frozen once the automatic stop began";
  EXPECT_EQ(state.keep(kId).error(), "recording has already stopped");
  // A round on a state that has already stopped reports the end, so a caller knows to leave its
  // loop.
  EXPECT_TRUE(state.round(kId, in).end);
}

// With no speech at all the silence counts from begin(): 599 s are quiet enough to pass, 600 s
// raise the warning.
TEST_F(Safeguards, SilenceCountsFromTheLastSpeechAndNeverModeHasNoCountdown) {
  begin();
  EXPECT_FALSE(reason_after(599s));
  auto silent = after(1s);
  EXPECT_EQ(silent.snapshot.reason, R::Silence);
  EXPECT_EQ(silent.snapshot.countdown_seconds, 30u);
  state.note_speech_activity(kId);
  EXPECT_FALSE(reason_after(1s)) << "speech clears it";

  // The warning still comes in the never mode, but with no countdown there is nothing to run out,
  // not even an hour later.
  in.mode = AutoStopMode::never;
  auto quiet = after(600s);
  EXPECT_EQ(quiet.snapshot.reason, R::Silence);
  EXPECT_EQ(quiet.snapshot.countdown_seconds, std::nullopt);
  EXPECT_EQ(quiet.snapshot.seconds_remaining, std::nullopt);
  EXPECT_FALSE(quiet.beep);
  EXPECT_FALSE(after(3600s).stop) << "never stops by itself";

  // A source that is still starting is neither a failure nor silence, so 700 s pass without a
  // warning although silence takes 600 s.
  in.health = health(capture::CaptureSourceState::Starting);
  EXPECT_FALSE(reason_after(1s)) << "unhealthy capture clears the other warnings";
  EXPECT_FALSE(reason_after(700s)) << "and counts no silence";
}

// Checks how the use of the microphone stands for the call, both with a known call application and
// without one.
TEST_F(Safeguards, CallEndAndCalendarFollowTheMicrophone) {
  const settings::MeetingApplication call{.bundle_id = "call.exe", .name = "Call"};
  begin(AutoStopMode::ask, std::nullopt, call);
  in.mic = recording::MicUseState::InUse;
  // A round has to see the microphone in use first; the release is noticed by comparing rounds.
  after(1s);
  in.mic = recording::MicUseState::NotInUse;
  // The 20 s run from this round, the first to find the microphone free, and not from the last one
  // that saw it in use.
  EXPECT_FALSE(reason_after(1s));
  EXPECT_FALSE(reason_after(19s)) << "19 s after the release";
  EXPECT_EQ(reason_after(1s), R::MeetingEnded);
  ASSERT_TRUE(state.keep(kId));
  EXPECT_FALSE(reason_after(60s)) << "kept: dismissed until the call uses the microphone again";

  // An unidentified application counts as the call only after more than 59 s; until then the
  // calendar's end applies once the microphone is free.
  for (auto [seconds, calendar_applies] : {std::pair{59, true}, {60, false}}) {
    // The calendar end is taken anew in each pass, since the clock has moved on. In the first pass
    // the use lasts 59 s and the calendar's warning comes at once; in the second it lasts 60 s and
    // counts as a call, so the calendar is passed over.
    begin(AutoStopMode::ask, wall_ms());
    in.mic = recording::MicUseState::InUse;
    after(0s);
    EXPECT_FALSE(reason_after(std::chrono::seconds(seconds))) << "the microphone is in use";
    in.mic = recording::MicUseState::NotInUse;
    EXPECT_EQ(reason_after(1s), calendar_applies ? std::optional(R::CalendarEnd) : std::nullopt) << seconds;
  }
  // Goes on from the 60 s pass: its last round was the first to find the microphone free, and this
  // one is 20 s later.
  EXPECT_EQ(reason_after(20s), R::MeetingEnded) << "judged by the microphone alone";
}

// Each keep holds its warning back for 900 s, longer than the 600 s of the silence rule. That is
// why speech is noted along the way, or silence would be reported instead.
TEST_F(Safeguards, KeepingPostponesCalendarAndSnoozesTheTimeLimit) {
  begin(AutoStopMode::ask, wall_ms());
  auto calendar = after(1s);
  ASSERT_EQ(calendar.snapshot.reason, R::CalendarEnd);
  EXPECT_EQ(calendar.snapshot.countdown_seconds, 300u);
  ASSERT_TRUE(state.keep(kId));
  state.note_speech_activity(kId);
  // The keep came at 1 s, so these steps reach 600 s, 900 s and 901 s; only the last is 900 s
  // after it.
  EXPECT_FALSE(reason_after(599s));
  state.note_speech_activity(kId);
  EXPECT_FALSE(reason_after(300s));
  EXPECT_EQ(reason_after(1s), R::CalendarEnd) << "900 s after the keep";
  // The countdown belongs to the warning, so going from 300 s to 30 s raises a new one instead of
  // shortening the old.
  in.mode = AutoStopMode::quick;
  auto quicker = after(0s);
  EXPECT_EQ(quicker.snapshot.countdown_seconds, 30u) << "a mode change replaces the warning";
  EXPECT_TRUE(quicker.newly_raised);
  in.mode = AutoStopMode::never;
  after(0s);
  ASSERT_TRUE(state.keep(kId));
  state.note_speech_activity(kId);
  EXPECT_FALSE(reason_after(599s)) << "in never the calendar rule is dropped";

  begin(AutoStopMode::ask);
  in.mode = AutoStopMode::ask;
  in.max_recording_hours = 0;
  EXPECT_EQ(reason_after(0s), R::TimeLimit) << "hours 0 warns at once";
  ASSERT_TRUE(state.keep(kId));
  // 500 s and 399 s make 899 s since the keep; one more second ends the snooze.
  EXPECT_FALSE(reason_after(500s));
  state.note_speech_activity(kId);
  EXPECT_FALSE(reason_after(399s));
  EXPECT_EQ(reason_after(1s), R::TimeLimit) << "after the 900 s snooze";
  in.mode = AutoStopMode::never;
  EXPECT_FALSE(reason_after(0s)) << "the time limit is off in never";
}

// A warning with a countdown waits until the page reports it as shown. The deadline is set by the
// first report that matches both the session and the warning id.
TEST_F(Safeguards, CountdownStartsOnceWhenTheCurrentWarningIsShown) {
  begin();
  in.max_recording_hours.reset();
  auto silent = after(600s);
  ASSERT_EQ(silent.snapshot.reason, R::Silence);
  const auto id = silent.snapshot.warning_id;
  state.warning_presented(kId, id + 1);
  state.warning_presented("other", id);
  // Until the warning is shown the full 30 s are reported, however much time passes.
  EXPECT_EQ(after(10s).snapshot.seconds_remaining, 30u) << "stale or foreign reports change nothing";
  state.warning_presented(kId, id);
  // From here on the figure is the time left plus one: 30 s left reads 31, 20 s left reads 21, and
  // at the stop, with nothing left, it reads 1.
  EXPECT_EQ(after(0s).snapshot.seconds_remaining, 31u);
  EXPECT_EQ(after(10s).snapshot.seconds_remaining, 21u);
  state.warning_presented(kId, id);
  EXPECT_EQ(after(0s).snapshot.seconds_remaining, 21u) << "a second report does not restart it";
  auto stop = after(20s);
  EXPECT_TRUE(stop.stop);
  EXPECT_EQ(stop.snapshot.seconds_remaining, 1u);

  begin();
  const auto kept = state.keep(kId);
  ASSERT_TRUE(kept);
  // A new begin() numbers from 0 again, and the keep alone raises the id to 1.
  EXPECT_EQ(kept->warning_id, 1u) << "a keep without a warning still counts";
}

// The five seconds run from the first healthy round. That round is at 2 s, so the loop's rounds up
// to 6 s see at most 4 s of health, and the one at 7 s clears the warning.
TEST_F(Safeguards, CaptureFailureStaysUntilHealthyForFiveSeconds) {
  begin();
  in.health = health(capture::CaptureSourceState::Recovering);
  auto failed = after(1s);
  EXPECT_EQ(failed.snapshot.reason, R::CaptureFailure);
  EXPECT_FALSE(failed.beep) << "no countdown, no beep";
  in.health = health(capture::CaptureSourceState::Receiving);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reason_after(1s), R::CaptureFailure) << i;
  EXPECT_FALSE(reason_after(1s)) << "healthy for 5 s";
}

// A failed write to the local audio file is a capture failure while the meeting runs, with every
// source healthy; once the user keeps the recording it is not raised again.
TEST_F(Safeguards, AFailedAudioFileWarnsUntilTheUserKeepsTheRecording) {
  begin();
  EXPECT_FALSE(reason_after(1s));
  in.health->checkpoint_failed = true;
  auto failed = after(1s);
  EXPECT_EQ(failed.snapshot.reason, R::CaptureFailure);
  EXPECT_TRUE(failed.newly_raised);
  EXPECT_FALSE(failed.snapshot.countdown_seconds) << "a warning, never a stop";
  // Ten healthy seconds are more than the five that clear a source failure, so this warning does
  // not go away by itself.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(reason_after(1s), R::CaptureFailure) << i;
  ASSERT_TRUE(state.keep(kId));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(reason_after(1s)) << i;
  // A source that fails afterwards is still warned about.
  in.health->microphone = capture::CaptureSourceState::Recovering;
  EXPECT_EQ(reason_after(1s), R::CaptureFailure);
}

// The watchdog with recording peers on its own thread.
class Watchdog : public Safeguards {
 protected:
  // The peers refer to the state and clock of the base class and to the core's settings, so `fake`
  // has to be declared before `peers`.
  Watchdog() : fake(), peers{.state = state, .clock = clock, .settings = fake.core.settings()} {
    // The read counter doubles as the sign that a round has run; round() waits for it to change.
    // The peers are called on the watchdog's thread, so what they record is guarded by the mutex.
    peers.capture_health = [this] {
      std::lock_guard lock(mutex);
      ++health_reads;
      return current_health;
    };
    peers.emit = [this](std::string_view event, const desktop::json& payload) {
      std::lock_guard lock(mutex);
      emitted.push_back(payload);
      return event == recording::kSafeguardsEvent;
    };
    peers.show_overlay_in_place = [this] {
      std::lock_guard lock(mutex);
      ++overlays;
    };
    peers.beep = [this] {
      std::lock_guard lock(mutex);
      ++beeps;
    };
    // Just notes the id; no recording is stopped in these tests.
    peers.spawn_auto_stop = [this](std::string id) {
      std::lock_guard lock(mutex);
      auto_stopped.push_back(id);
    };
  }
  // Ends a watch that a test left running, for instance after a failed assertion. The thread uses
  // this object's members and may be asleep on the fake clock, so time moves on until it has
  // returned, and only then is it joined.
  ~Watchdog() override {
    state.end(kId);
    flags.capture_stop_flag->store(true);
    if (thread.joinable()) {
      while (!done.load()) {
        clock.advance(1s);
        std::this_thread::sleep_for(1ms);
      }
      thread.join();
    }
  }
  void run() {
    thread = std::thread([this] {
      run_recording_safeguards(peers, std::string(kId), flags);
      done.store(true);
    });
  }
  // One round: the watchdog is asleep, the clock moves, the round runs up to its next sleep.
  void round(std::chrono::seconds extra = 0s) {
    // Time must move only once the watchdog sleeps; an advance made before that could pass it by,
    // and the round would not come.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    const int before = count(health_reads);
    clock.advance(1s + extra);
    // Two waits are needed: the changed counter shows that the round began, and the next sleep
    // shows that its calls to the peers are complete. Both give up early once the watchdog has
    // returned.
    for (int i = 0; i < 4000 && !done.load() && count(health_reads) == before; ++i) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 2000 && !done.load(); ++i) {
      if (clock.wait_for_sleepers(1, std::chrono::milliseconds(5))) return;
    }
  }
  // Taken by reference so that the value is read under the lock; by value it would be copied
  // before the lock is held.
  int count(const int& value) {
    std::lock_guard lock(mutex);
    return value;
  }

  test::FakeCore fake;
  recording::SafeguardsPeers peers;
  capture::CaptureFlags flags;
  std::thread thread;
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::optional<capture::CaptureHealth> current_health = health(capture::CaptureSourceState::Receiving);
  std::vector<desktop::json> emitted;
  std::vector<std::string> auto_stopped;
  int overlays = 0;
  int health_reads = 0;
  int beeps = 0;
};

TEST_F(Watchdog, EmitsOnChangeShowsAndBeepsOnceThenStopsAutomatically) {
  {
    // The block ends the settings lock before the watchdog starts, which reads the same settings.
    auto s = fake.core.settings().lock();
    s->meeting_max_recording_hours.reset();
  }
  begin();
  run();
  round();
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].at("reason"), nullptr) << "the first round announces the empty snapshot";
    EXPECT_EQ(emitted[0].at("warning_id"), 0);
  }
  round();
  EXPECT_EQ(count(overlays), 0);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(emitted.size(), 1u) << "nothing changed, nothing sent";
  }
  // A single round 601 s later, past the 600 s of silence.
  round(600s);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[1].at("reason"), "silence");
    id = emitted[1].at("warning_id").get<std::uint64_t>();
  }
  EXPECT_EQ(count(overlays), 1);
  EXPECT_EQ(count(beeps), 1);
  // Plays the part of the page that shows the warning, which starts the countdown.
  state.warning_presented(kId, id);
  // After these rounds 29, 28 and 27 s are left and the figures read 30, 29 and 28. The first
  // equals the value already sent, so only two events are added.
  for (int i = 0; i < 3; ++i) round();
  {
    std::lock_guard lock(mutex);
    // 30 before the report and 30 a second after it; then one event a round.
    EXPECT_EQ(emitted.size(), 4u) << "a running countdown goes out every round";
    EXPECT_EQ(emitted.back().at("seconds_remaining"), 28);
  }
  EXPECT_EQ(count(beeps), 1) << "one beep per warning";
  EXPECT_EQ(count(overlays), 1);
  // Passes the deadline in one jump, since 3 s and 31 s are more than 30 s. The automatic stop
  // also ends the loop, so the join returns.
  round(30s);
  thread.join();
  // Locked only after the join, because the watchdog needs the mutex for its last calls.
  std::lock_guard lock(mutex);
  EXPECT_EQ(auto_stopped, std::vector<std::string>{std::string(kId)});
}

TEST_F(Watchdog, AFailedCaptureKeepsTheWatchAndWarns) {
  begin();
  // With the failure flag raised, the stop flag alone does not end the watch; the test for a
  // normal stop below leaves this flag unset.
  flags.capture_failed->store(true);
  flags.capture_stop_flag->store(true);
  {
    std::lock_guard lock(mutex);
    current_health = health(capture::CaptureSourceState::Recovering, capture::CaptureSourceState::Recovering);
  }
  run();
  round();
  round();
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(emitted.empty()) << "the watch goes on after the failed capture's stop flag";
    EXPECT_EQ(emitted.back().at("reason"), "capture_failure");
  }
  // Two rounds saw the same failure, yet the overlay was asked for once.
  EXPECT_EQ(count(overlays), 1);
  state.end(kId);  // the stop empties the state: the watch ends
  round();
  thread.join();
}

TEST_F(Watchdog, EndsWithTheStopFlagOfANormalStop) {
  begin();
  run();
  round();
  flags.capture_stop_flag->store(true);
  // The watchdog notices the flag when it wakes, so time has to move once more.
  round();
  thread.join();
  EXPECT_TRUE(state.snapshot()) << "the watchdog does not touch the state on its way out";
}

// Runs the automatic stop coroutine with a stop that fails, to show that the upload marker comes
// before the stop and that the pages are told regardless.
TEST(AutoStop, MarksTheRecordingFirstAndAnnouncesEvenAFailedStop) {
  test::FakeCore fake;
  auto& store = fake.core.recording().store();
  auto id = fake.core.recording().slot().begin_recording_session({});
  ASSERT_TRUE(id);
  // No capture runs here to create the session's folder, so the test makes it.
  ASSERT_TRUE(std::filesystem::create_directories(*store.recording_session_dir(*id)));
  bool marked_before_stop = false;
  std::vector<std::string> events;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      recording::auto_stop_meeting_recording(
          store,
          [&](std::string session_id) -> boost::asio::awaitable<Result<void>> {
            // Looked up inside the stop callback, because a check afterwards could not tell which
            // of the two came first.
            marked_before_stop = store.has_automatic_upload_marker(session_id);
            co_return fail(std::string("finalization failed"));
          },
          [&](std::string_view event, const desktop::json& payload) {
            events.push_back(std::string(event) + " " + payload.dump());
            return true;
          },
          *id),
      boost::asio::detached);
  // Runs the coroutine to its end on this thread, so the captured locals outlive it and need no
  // lock.
  io.run();
  EXPECT_TRUE(marked_before_stop);
  EXPECT_EQ(events, std::vector<std::string>{"meeting-auto-stopped {\"session_id\":\"" + *id + "\"}"});
}

}  // namespace
}  // namespace fenlo::meeting

namespace fenlo::meeting {
namespace {

// The core's own wiring: the start runs the watchdog, which reads the capture's health through the
// capture slot and shows the meeting overlay for a new warning.
TEST(SafeguardsInTheCore, ACaptureThatEndedAbnormallyIsWarnedAboutWithTheOverlay) {
  test::FakeCore fake;
  fakes::FakeAccount me;
  fake.core.api().set_api_base_url(me.backend_public_url);
  auto& clock = static_cast<FakeClock&>(fake.clock());
  auto started = fake.call("start_meeting_recording",
                           desktop::json{{"token", fakes::make_account_token(me)}, {"recordSystemAudio", false}});
  ASSERT_TRUE(started) << started.error();
  {
    // What the pipeline's abnormal end leaves behind, in its order.
    auto& slot = fake.core.recording().active_capture();
    std::lock_guard lock(slot.mutex);
    capture::mark_mic_interrupted(*slot.active->capture);
    // Raised before the stop flag: a watchdog that saw the stop flag alone would take it for a
    // normal stop and end without a warning.
    slot.active->capture_failed->store(true);
    slot.active->capture_stop_flag->store(true);
  }
  auto warned = [&] {
    for (const auto& e : fake.app->events()) {
      if (e.event == "meeting-safeguards" && e.payload.at("reason") == "capture_failure") return true;
    }
    return false;
  };
  // At most 400 steps of 100 ms, 40 s of fake time. Each step also runs the work queued for the
  // app, which nothing else here does.
  for (int i = 0; i < 400 && !warned(); ++i) {
    clock.advance(100ms);
    fake.app->run_pending();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(warned());
  // Once more, in case showing the overlay was queued after the event that ended the loop.
  fake.app->run_pending();
  auto overlay = fake.app->window(recording::kMeetingOverlayLabel);
  ASSERT_TRUE(overlay) << "the new warning showed the overlay";
  EXPECT_TRUE(overlay->visible());
  EXPECT_EQ(fake.platform.beeps(), 0u) << "a warning without countdown does not beep";
  // No stop command runs in this test, so the watch is ended by hand.
  fake.core.recording().end_recording_safeguards(started->at("session_id").get<std::string>());
}

}  // namespace
}  // namespace fenlo::meeting
