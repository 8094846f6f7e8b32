/*
 * Tests the state around one recording at a time: session ids, the slot that holds the session,
 * the operation lock, and the registry of finalizations. A session goes from begin to end in the
 * slot, a held permit also makes the slot busy, and a finalization stays registered until a later
 * one pushes it out. Coroutine deadlines run on a FakeClock, so a test waits until the sleeper is
 * registered before it advances time. Reactions of other threads are polled in real time, with an
 * upper limit.
 */
#include "meeting/session.hpp"

#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace fenlo::meeting {
namespace {

using namespace std::chrono_literals;

// The shape is a version 4 UUID: a 4 opens the third group and 8, 9, a or b the fourth. A time
// before the epoch must fit it too. The rejected ids each break one rule, such as a fourth group
// starting with 1, version 5, capital letters or one digit too many.
TEST(RecordingSessionId, HasTheFixedShape) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (auto t : {Clock::WallTime{}, Clock::WallTime(1700000000123456789ns), Clock::WallTime(-5s)}) {
    std::string id = make_recording_session_id(t);
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    EXPECT_TRUE(is_recording_session_id(id)) << id;
  }
  // t = 0 gives a = 1, b = multiplier + 1.
  EXPECT_EQ(make_recording_session_id(Clock::WallTime{}), "00000000-0000-4001-9851-f42d4c957f2e");
  EXPECT_NE(make_recording_session_id(Clock::WallTime(1ns)), make_recording_session_id(Clock::WallTime(2ns)));
  for (std::string_view bad : {"", "abc", "00000000-0000-4001-1851-f42d4c957f2e", "00000000-0000-5001-8851-f42d4c957f2e",
                               "00000000-0000-4001-8851-F42D4C957F2E", "00000000-0000-4001-8851-f42d4c957f2e0"}) {
    EXPECT_FALSE(is_recording_session_id(bad)) << bad;
  }
}

// A stopped session stays readable with its last notes. The refused second begin leaves the first
// session in place: its platform is still zoom at the end.
TEST(RecordingSessionSlot, BeginEndAndBusyProbe) {
  FakeClock clock;
  RecordingSessionSlot slot(clock);
  EXPECT_FALSE(slot.read_recording_session());
  EXPECT_EQ(slot.end_recording_session().error(), "no recording session in progress");
  EXPECT_FALSE(slot.is_recording_busy());
  auto id = slot.begin_recording_session({.platform = "zoom", .notes = "n"});
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_recording_session_id(*id));
  EXPECT_TRUE(slot.is_meeting_recording_active());
  EXPECT_TRUE(slot.is_recording_busy());
  EXPECT_EQ(slot.begin_recording_session({}).error(), "a recording session is already in progress");
  EXPECT_TRUE(slot.set_notes(*id, "edited"));
  EXPECT_FALSE(slot.set_notes("other", "x"));
  ASSERT_TRUE(slot.end_recording_session());
  auto s = slot.read_recording_session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, RecordingStatus::Stopped);
  EXPECT_EQ(s->notes, "edited");
  EXPECT_EQ(s->platform, "zoom");
  EXPECT_FALSE(slot.is_recording_busy());

  FinalizationRegistry registry;
  {
    // Busy has two causes, a running session and a held permit. The session is already stopped
    // here, so the permit alone puts its id in the busy list; leaving the block gives the permit
    // back.
    auto permit = slot.operation_lock().try_acquire();
    ASSERT_TRUE(permit);
    EXPECT_TRUE(slot.is_recording_busy());
    EXPECT_FALSE(slot.operation_lock().try_acquire());
    EXPECT_EQ(collect_busy_recording_ids(registry, slot), std::vector<std::string>{*id});
  }
  EXPECT_FALSE(slot.is_recording_busy());
  EXPECT_TRUE(collect_busy_recording_ids(registry, slot).empty());
}

TEST(RecordingOperationLock, WaitsForTheHolderOrGivesUp) {
  RecordingOperationLock lock;
  auto held = lock.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(lock.acquire(1ms));
  // The permit moves into the thread's lambda and is released from that thread when the lambda is
  // destroyed, after about 5 ms. The acquire below has no limit and blocks until then.
  std::thread releaser([p = std::move(*held)]() mutable { std::this_thread::sleep_for(5ms); });
  auto got = lock.acquire(std::nullopt);
  releaser.join();
  EXPECT_TRUE(got);
  EXPECT_FALSE(lock.probe());
}

// Coroutines on a one-thread runtime, their deadlines on a separate pool, in virtual time.
class AwaitedLock : public ::testing::Test {
 protected:
  // The order matters: io.run() does not return while the work guard exists, so joining the
  // runtime thread first would hang. The pool comes last because the coroutines use it for their
  // deadlines.
  ~AwaitedLock() override {
    work.reset();
    runtime.join();
    timers.join();
  }
  // Starts a coroutine that waits for the permit and keeps it until `release` is set; its future
  // answers whether it got the permit.
  std::future<bool> waiter(std::optional<Clock::Duration> limit, std::shared_future<void> release) {
    std::promise<bool> got;
    auto answer = got.get_future();
    boost::asio::co_spawn(
        io,
        [this, limit, release, got = std::move(got)]() mutable -> boost::asio::awaitable<void> {
          auto permit = co_await lock.acquire_async(clock, limit, timers.get_executor());
          got.set_value(permit.has_value());
          if (!permit) co_return;
          // From here the coroutine blocks the single runtime thread until release is set, and
          // other coroutines of the same test cannot run meanwhile. The answer was therefore given
          // before.
          co_await boost::asio::post(io, boost::asio::use_awaitable);
          release.wait();
          throw std::runtime_error("the holder fails");  // the permit still goes back
        },
        [](std::exception_ptr) {});
    return answer;
  }

  RecordingOperationLock lock;
  FakeClock clock;
  boost::asio::io_context io;
  // runtime starts io.run() during construction, so io and this guard have to be declared before
  // it. Without the guard run() could return at once for lack of work.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::thread runtime{[this] { io.run(); }};
  boost::asio::thread_pool timers{2};
};

TEST_F(AwaitedLock, SecondWaiterTimesOutOrGetsThePermitInTurn) {
  auto holder = lock.try_acquire();
  ASSERT_TRUE(holder);
  std::promise<void> keep;
  auto kept = keep.get_future().share();
  auto timed = waiter(20s, kept);
  auto unbounded = waiter(std::nullopt, kept);
  // Of the two waiters only the timed one has a deadline, so one sleeper is expected. Waiting for
  // it keeps advance() from moving the clock before the 20 s sleep is registered.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(19s);
  EXPECT_EQ(timed.wait_for(50ms), std::future_status::timeout) << "still within its 20 s";
  clock.advance(1s);
  EXPECT_FALSE(timed.get()) << "gave up at 20 s";

  holder.reset();
  EXPECT_TRUE(unbounded.get()) << "the unbounded waiter gets the permit when the holder ends";
  EXPECT_FALSE(lock.probe());
  keep.set_value();
  // The permit is released on the runtime thread as the exception unwinds the coroutine, so the
  // test polls for up to 200 * 5 ms = 1 s.
  for (int i = 0; i < 200 && !lock.probe(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(lock.probe()) << "a holder that failed gave the permit back";
}

TEST_F(AwaitedLock, PermitComingFirstEndsTheDeadlineSleep) {
  auto holder = lock.try_acquire();
  std::promise<void> keep;
  keep.set_value();
  auto timed = waiter(20s, keep.get_future().share());
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The clock does not move in this test, so the sleeper count can fall to 0 only if getting the
  // permit ends the 20 s sleep early.
  holder.reset();
  EXPECT_TRUE(timed.get());
  for (int i = 0; i < 200 && clock.sleepers() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(clock.sleepers(), 0u) << "no timer thread stays behind";
}

TEST(RecordingOperationLock, ACoroutineDestroyedWhileHoldingThePermitGivesItBack) {
  RecordingOperationLock lock;
  FakeClock clock;
  boost::asio::thread_pool timers{1};
  {
    // io lives in the inner block and lock outside it: destroying io destroys the suspended frame,
    // whose permit must still find its lock.
    boost::asio::io_context io;
    std::promise<void> never;
    auto forever = never.get_future().share();
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto permit = co_await lock.acquire_async(clock, 20s, timers.get_executor());
          // Suspended with the permit until the runtime goes away and destroys this frame.
          boost::asio::steady_timer wait(io, std::chrono::hours(1));
          co_await wait.async_wait(boost::asio::use_awaitable);
        },
        [](std::exception_ptr) {});
    for (int i = 0; i < 400 && lock.probe(); ++i) {
      io.poll();
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(lock.probe()) << "the coroutine holds the permit";
  }
  EXPECT_TRUE(lock.probe()) << "the destroyed coroutine gave the permit back";
  // join() waits for the pool's work. The clock has not advanced, so a deadline sleep left behind
  // would keep it from returning.
  timers.join();
}

TEST(RecordingSessionSlot, SnapshotUnderTheCallersLock) {
  FakeClock clock;
  RecordingSessionSlot slot(clock);
  EXPECT_FALSE(slot.lock().has_session());
  ASSERT_TRUE(slot.begin_recording_session({.title = "Standup", .calendar_end_ms = 5, .notes = "n"}));
  RecordingSession copy;
  {
    // The check and the copy happen under one lock and so see the same session. The lock ends with
    // the block, before set_notes is called.
    auto locked = slot.lock();
    ASSERT_TRUE(locked.has_session());
    copy = locked.snapshot_recording_session();
  }
  ASSERT_TRUE(slot.set_notes(copy.session_id, "changed"));
  EXPECT_EQ(copy.notes, "n") << "an independent copy";
  EXPECT_EQ(copy.title, "Standup");
  EXPECT_EQ(copy.calendar_end_ms, 5);
  EXPECT_EQ(copy.status, RecordingStatus::Recording);
}

TEST(FinalizationRegistry, RunningUntilCompleted) {
  FinalizationRegistry registry;
  std::promise<FinalizationOutcome> a, b;
  registry.add("a", a.get_future().share());
  registry.add("b", b.get_future().share());
  EXPECT_EQ(registry.running_finalization_ids(), (std::vector<std::string>{"a", "b"}));
  // Completing the promise is enough to end the running state. The entry remains, so its result
  // can still be looked up.
  a.set_value(std::optional<std::string>("meeting-1"));
  EXPECT_FALSE(registry.is_finalization_running("a"));
  EXPECT_TRUE(registry.is_finalization_running("b"));
  EXPECT_EQ(registry.find_recording_finalization("a")->get().value(), "meeting-1");
  EXPECT_FALSE(registry.find_recording_finalization("zz"));
  b.set_value(fail("stop failed"));
}

TEST(FinalizationRegistry, RegisteringPrunesOnlyCompletedEntriesDownToSeven) {
  FinalizationRegistry registry;
  std::vector<std::function<void(FinalizationOutcome)>> completions;
  for (int i = 0; i < 9; ++i) {
    auto [completion, complete] = FinalizationCompletion::make();
    registry.add("done-" + std::to_string(i), completion);
    completions.push_back(complete);
  }
  // None of the nine had completed while they were added, so nothing was pruned then. Completing
  // them does not prune either; the next add does.
  for (std::size_t i = 0; i < completions.size(); ++i) completions[i](std::optional<std::string>("m" + std::to_string(i)));
  ASSERT_EQ(registry.size(), 9u) << "completed entries stay until a later stop registers";
  auto [running, finish] = FinalizationCompletion::make();
  registry.add("new", running);
  EXPECT_EQ(registry.size(), 8u) << "9 completed -> 7, then the new one";
  EXPECT_FALSE(registry.find_recording_finalization("done-1"));
  EXPECT_EQ(registry.find_recording_finalization("done-2")->get().value(), "m2") << "recent results are still found";

  FinalizationRegistry busy;
  std::vector<std::function<void(FinalizationOutcome)>> finishers;
  for (int i = 0; i < 8; ++i) {
    auto [completion, complete] = FinalizationCompletion::make();
    busy.add("run-" + std::to_string(i), completion);
    finishers.push_back(complete);
  }
  busy.add("ninth", FinalizationCompletion::make().first);
  EXPECT_EQ(busy.size(), 9u) << "a running finalization is never pruned";
  finish(std::optional<std::string>("x"));
  for (auto& f : finishers) f(fail("done"));
}

}  // namespace
}  // namespace fenlo::meeting

namespace fenlo::meeting {
namespace {

TEST(FinalizationCompletion, AwaitedBeforeAndAfterItCompletes) {
  boost::asio::io_context io;
  auto made = FinalizationCompletion::make();
  std::vector<std::string> seen;
  // The coroutine reaches its captures through this lambda object, which therefore has to outlive
  // both coroutines. The completion is passed by value and lives in the coroutine frame.
  auto waiter = [&](FinalizationCompletion c) -> boost::asio::awaitable<void> {
    auto outcome = co_await c.wait(io.get_executor());
    seen.push_back(outcome ? outcome->value_or("null") : outcome.error());
  };
  boost::asio::co_spawn(io, waiter(made.first), boost::asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  io.restart();
  EXPECT_TRUE(seen.empty());
  made.second(std::optional<std::string>("m-1"));
  boost::asio::co_spawn(io, waiter(made.first), boost::asio::detached);
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(seen, (std::vector<std::string>{"m-1", "m-1"}));
}

}  // namespace
}  // namespace fenlo::meeting
