// Test clock that runs faster than real time by a fixed factor: a sleep of 1 s takes 1/factor s,
// and now() moves on at the same pace. For tests of several threads that pace one another by
// sleeping (a 50 ms tick, a 100 ms poll, a 3 s deadline), where stepping a fake clock by hand
// would have to know every sleeper.
#pragma once

#include <chrono>
#include <thread>

#include "base/clock.hpp"

namespace fenlo::test {

class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(int factor) : factor_(factor), start_(std::chrono::steady_clock::now()) {}

  WallTime wall_now() override { return WallTime{} + std::chrono::hours(1) + elapsed(); }
  Instant now() override { return Instant{} + std::chrono::hours(1) + elapsed(); }
  void sleep_for(Duration d) override { std::this_thread::sleep_for(d / factor_); }

 private:
  Duration elapsed() const { return (std::chrono::steady_clock::now() - start_) * factor_; }

  int factor_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace fenlo::test
