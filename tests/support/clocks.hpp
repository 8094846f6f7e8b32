// The test clock that moves only when told: a sleep returns at once (or after a short real pause)
// and moves the clock on by what was slept, so waits, retries and timeouts of seconds are checked
// without real time passing. It starts an hour in, so "a while ago" is never before the epoch.
// base::FakeClock is the other choice: there a sleeper blocks until the test advances time.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.hpp"

namespace fenlo::test {

class StepClock final : public Clock {
 public:
  // For code that runs on other threads and paces itself by sleeping. Every sleep first pauses
  // `real_pause` of real time so the other threads get to run; sleeps shorter than
  // `shortest_step` (a poll for another thread's report) take that real time only, so however
  // slowly the machine schedules that thread, the virtual timings of the code under test stay
  // exact.
  struct Pace {
    Duration real_pause{};
    Duration shortest_step{};
  };
  static constexpr Pace kThreaded{std::chrono::milliseconds(1), std::chrono::milliseconds(20)};

  StepClock() = default;
  explicit StepClock(Pace pace) : pace_(pace) {}

  WallTime wall_now() override {
    std::lock_guard lock(mutex_);
    return WallTime{} + std::chrono::duration_cast<WallTime::duration>(kStart + elapsed_);
  }
  Instant now() override {
    std::lock_guard lock(mutex_);
    return Instant{} + kStart + elapsed_;
  }
  void sleep_for(Duration d) override {
    if (pace_.real_pause > Duration::zero()) std::this_thread::sleep_for(pace_.real_pause);
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    if (d >= pace_.shortest_step) elapsed_ += d;
  }
  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    elapsed_ += d;
  }
  // Every sleep asked for, in order.
  std::vector<Duration> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // Time moved on since the clock was made.
  Duration elapsed() {
    std::lock_guard lock(mutex_);
    return elapsed_;
  }
  double seconds() { return std::chrono::duration<double>(elapsed()).count(); }

 private:
  static constexpr Duration kStart = std::chrono::hours(1);

  Pace pace_;
  std::mutex mutex_;
  Duration elapsed_{};
  std::vector<Duration> sleeps_;
};

}  // namespace fenlo::test
