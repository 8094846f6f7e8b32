/*
 * Runs a small thread pool for real and checks what happens to panics, stray exceptions,
 * coroutines, tasks for the main thread and threads that refuse to stop. Work happens on other
 * threads, so the tests pass results back through promises and read the log files once the work in
 * question has ended. The last two tests use a fake clock: one thread waits on it while the test
 * moves time forward, so the bounds of 2 and 3 seconds cost no real time.
 */
#include "base/runtime.hpp"

#include <future>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/state_files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fenlo {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A file that was never written reads as empty text, so the searches in it simply find nothing.
std::string slurp(const std::filesystem::path& p) { return persist::read_file(p).value_or(""); }

template <typename T>
T wait(std::future<T>& f) {
  // ADD_FAILURE is used because gtest's fatal assertions only compile in functions returning void,
  // and this one returns the value.
  if (f.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "timed out";
  return f.get();
}

struct RuntimeTest : ::testing::Test {
  test::TempDir dir;
  SystemClock clock;
  DiagnosticLog diag{dir.path(), clock};
  QueuedMainThread main;
  // Declared last, so it is destroyed first, while the log, the queue and the clock it was given
  // still exist.
  Runtime rt{&diag, &main, clock, RuntimeOptions{2, 2}};
};

TEST_F(RuntimeTest, PanicOnAPoolThreadIsReportedAndThePoolGoesOn) {
  rt.spawn([] { panic("worker gave up"); });
  // Posted straight to the executor rather than through spawn, so the exception reaches the pool
  // from a bare handler.
  asio::post(rt.executor(), [] { throw std::runtime_error("unguarded handler"); });
  std::promise<std::string> name;
  auto got = name.get_future();
  // Both workers must survive: keep posting until every worker has run one more task.
  for (int i = 0; i < 4; ++i) rt.spawn([] {});
  rt.spawn([&] { name.set_value(current_thread_name()); });
  EXPECT_EQ(wait(got), "fenlo-worker");
  // Shutting down before the files are read lets the workers finish their reports.
  rt.shutdown(5s);
  const std::string pending = slurp(dir.path() / "pending-crash-reports.log");
  EXPECT_NE(pending.find("on thread fenlo-worker: worker gave up\n"), std::string::npos) << pending;
  EXPECT_NE(slurp(dir.path() / "crash.log").find("PANIC: panicked at "), std::string::npos);
  EXPECT_NE(slurp(dir.path() / "crash.log").find("unguarded handler"), std::string::npos);
}

// Coroutine bodies take what they use as parameters: a capturing lambda's captures die with the
// temporary closure while the coroutine still runs.
asio::awaitable<void> blocking_then_timer(Runtime* rt, std::promise<std::pair<std::string, int>>* done) {
  std::string where;
  // Capturing where by reference works because the coroutine's frame stays alive while it is
  // suspended here.
  int value = co_await rt->run_blocking([&where] {
    where = current_thread_name();
    return 41;
  });
  // Awaiting a timer after the blocking call shows that the coroutine is back on an executor that
  // can still drive it.
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  done->set_value({where, value + 1});
}

asio::awaitable<void> failing_then_panicking(Runtime* rt, std::promise<void>* caught) {
  try {
    co_await rt->run_blocking([]() -> int { throw std::runtime_error("read failed"); });
  } catch (const std::runtime_error&) {
    caught->set_value();
  }
  // Outside the try block, so this panic leaves the coroutine; the exception before it was caught
  // inside.
  panic_formatted("escaped coroutine 7");
}

TEST_F(RuntimeTest, CoroutinesAwaitBlockingWorkAndReportEscapes) {
  std::promise<std::pair<std::string, int>> done;
  auto got = done.get_future();
  rt.spawn(blocking_then_timer(&rt, &done));
  // The name comes from the blocking thread, and 41 from the lambda plus 1 gives 42.
  EXPECT_EQ(wait(got), (std::pair<std::string, int>{"fenlo-blocking", 42}));

  std::promise<void> caught, reported;
  auto caught_f = caught.get_future();
  auto reported_f = reported.get_future();
  // Set before the second coroutine starts, or its panic could be missed. A promise takes one
  // value, so the hook may run once only.
  diag.set_previous_hook([&](const PanicInfo&) { reported.set_value(); });
  rt.spawn(failing_then_panicking(&rt, &caught));
  wait(caught_f);
  wait(reported_f);
  rt.shutdown(5s);
  EXPECT_NE(slurp(dir.path() / "crash.log").find("escaped coroutine 7"), std::string::npos);
}

TEST_F(RuntimeTest, RunOnMainGoesThroughThePoster) {
  int ran = 0;
  std::promise<bool> posted;
  auto posted_f = posted.get_future();
  rt.spawn([&] { posted.set_value(rt.run_on_main([&] { ++ran; })); });
  EXPECT_TRUE(wait(posted_f));
  // Posting only queues the task; nothing has run until run_pending is called.
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(rt.run_on_main([] { panic("window gone"); }));
  // Both queued tasks count, the increment and the one that panics, and the panic does not escape
  // the call.
  EXPECT_EQ(main.run_pending(), 2u);
  EXPECT_EQ(ran, 1);
  EXPECT_NE(slurp(dir.path() / "pending-crash-reports.log").find("window gone"), std::string::npos);
  main.close();
  EXPECT_FALSE(rt.run_on_main([] {}));
  Runtime headless(nullptr, nullptr, clock, RuntimeOptions{1, 1});
  EXPECT_FALSE(headless.run_on_main([] {}));
}

TEST(NamedThread, BoundedJoinDetachesAThreadThatDoesNotStop) {
  test::LogCapture captured;
  FakeClock clock;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // Ignores its stop token. The shared future is captured by value because the thread outlives the
  // join that gives up on it.
  NamedThread stubborn("meeting-detector", nullptr, [released](std::stop_token) { released.wait(); });
  NamedThread obedient("meeting-mic-monitor", nullptr, [&clock](std::stop_token stop) {
    while (clock.sleep_for(2s, stop)) {
    }
  });
  // Makes sure the monitor is asleep on the clock, so the stop request has to wake it; time is not
  // advanced for this join.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  obedient.request_stop();
  EXPECT_TRUE(obedient.join_for(clock, 3s, *logger("fenlo_lib::test"), "[mic-monitor] monitor"));

  std::promise<bool> joined;
  auto joined_f = joined.get_future();
  std::thread joiner([&] {
    joined.set_value(stubborn.join_for(clock, 3s, *logger("fenlo_lib::test"), "[meeting-detector] detector"));
  });
  // The only sleeper now is the join itself. Advancing before it waits would leave its 3 seconds
  // still to run.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(3s);
  EXPECT_FALSE(wait(joined_f));
  joiner.join();
  EXPECT_NE(captured.text().find("warning [meeting-detector] detector did not stop in time; detaching it"),
            std::string::npos)
      << captured.text();
  release->set_value();
}

TEST(RuntimeShutdown, HandlerThatDoesNotReturnIsDetachedAfterTheBound) {
  test::LogCapture captured;
  FakeClock clock;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto rt = std::make_unique<Runtime>(nullptr, nullptr, clock, RuntimeOptions{1, 1});
  std::promise<void> entered;
  auto entered_f = entered.get_future();
  rt->spawn([&entered, released] {
    entered.set_value();
    released.wait();
  });
  // The handler must be running before shutdown begins, or there might be nothing to wait for.
  wait(entered_f);
  std::thread stopper([&] { rt->shutdown(2s); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(2s);
  stopper.join();
  EXPECT_NE(captured.text().find("error [runtime] fenlo-worker did not stop in time; detaching it"),
            std::string::npos)
      << captured.text();
  // The handler is still blocked here, so destroying the runtime must not wait for it.
  rt.reset();
  release->set_value();
}

}  // namespace
}  // namespace fenlo
