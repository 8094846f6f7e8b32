// A clock that moves only when slept on: sleeps return at once and are recorded, so waits and
// retries can be checked without real time passing.
#pragma once

#include <mutex>
#include <vector>

#include "base/clock.hpp"

namespace fenlo::testing {

class StepClock final : public Clock {
 public:
  WallTime wall_now() override {
    std::lock_guard lock(mutex_);
    return WallTime{} + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
  }
  Instant now() override {
    std::lock_guard lock(mutex_);
    return Instant{} + elapsed_;
  }
  void sleep_for(Duration d) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    elapsed_ += d;
  }
  std::vector<Duration> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  Duration elapsed() {
    std::lock_guard lock(mutex_);
    return elapsed_;
  }

 private:
  std::mutex mutex_;
  Duration elapsed_{};
  std::vector<Duration> sleeps_;
};

}  // namespace fenlo::testing
