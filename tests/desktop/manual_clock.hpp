// A clock the test moves by hand; sleeping advances it.
#pragma once

#include <mutex>

#include "base/clock.hpp"

namespace fenlo::testing {

// Both readings come from one elapsed time, so they move together; the mutex lets other threads
// read while the test advances it.
class ManualClock final : public Clock {
 public:
  WallTime wall_now() override {
    std::lock_guard lock(mutex_);
    return WallTime{} + std::chrono::duration_cast<WallTime::duration>(elapsed_);
  }
  Instant now() override {
    std::lock_guard lock(mutex_);
    return Instant{} + elapsed_;
  }
  void sleep_for(Duration d) override { advance(d); }
  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    elapsed_ += d;
  }

 private:
  std::mutex mutex_;
  // Starts above zero, leaving an hour to subtract.
  Duration elapsed_{std::chrono::hours(1)};
};

}  // namespace fenlo::testing
