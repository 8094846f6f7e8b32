#include "base/clock.hpp"

#include <atomic>
#include <semaphore>
#include <thread>

#include <gtest/gtest.h>

namespace fenlo {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleepReturnsOnlyWhenTimeIsAdvancedFarEnough) {
  FakeClock clock;
  const auto wall0 = clock.wall_now();
  const auto mono0 = clock.now();
  std::atomic<int> woke{0};
  std::thread sleeper([&] {
    clock.sleep_for(3s);
    woke = 1;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(2s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke.load(), 0);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1s);
  sleeper.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.now() - mono0, 3s);
  EXPECT_EQ(clock.wall_now() - wall0, 3s);
}

TEST(FakeClock, StopTokenEndsASleepEarly) {
  FakeClock clock;
  std::stop_source stop;
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = clock.sleep_for(1h, stop.get_token()) ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  stop.request_stop();
  sleeper.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(clock.sleep_for(0s, std::stop_token{}));
}

TEST(SystemClock, StoppableSleepWakesOnStop) {
  SystemClock clock;
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock.sleep_for(60s, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  stopper.join();
  EXPECT_TRUE(clock.sleep_for(1ms, std::stop_token{}));
}

// The stop request runs the sleeper's wake-up on the stopping thread while the sleeper may already
// be leaving its wait: the sleeper then waits for that wake-up to finish, on a semaphore. A lost
// release there (as in a toolchain whose semaphores wait through a shared condition variable)
// left a thread that never ended on request; these rounds hang rather than pass with one.
TEST(SystemClock, StoppableSleepEndsWhenTheStopRacesItsWakeUp) {
  SystemClock clock;
  for (int round = 0; round < 2000; ++round) {
    std::stop_source stop;
    std::thread sleeper([&] { EXPECT_FALSE(clock.sleep_for(1h, stop.get_token())); });
    stop.request_stop();
    sleeper.join();
  }
}

TEST(SystemClock, SemaphoreHandOffLosesNoRelease) {
  constexpr int kRounds = 20000;
  std::binary_semaphore ping{0}, pong{0};
  std::thread echo([&] {
    for (int i = 0; i < kRounds; ++i) {
      ping.acquire();
      pong.release();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.release();
    pong.acquire();
  }
  echo.join();
}

TEST(Clock, FormatsLocalTimeWithMilliseconds) {
  std::tm tm = local_tm(Clock::WallTime(std::chrono::seconds(0)));
  auto t = Clock::WallTime(std::chrono::seconds(0)) + 7ms;
  std::string text = format_local(t, "%Y-%m-%d %H:%M:%S", true);
  char expected[64];
  std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(text, std::string(expected) + ".007");
}

}  // namespace
}  // namespace fenlo
