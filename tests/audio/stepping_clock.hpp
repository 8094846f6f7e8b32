// Test clock: a sleep advances virtual time by the full amount after a 1 ms real pause, so waits
// of seconds pass in milliseconds while other threads still get to run. Short polls (under 20 ms,
// such as waiting for another thread's report) take real time only: however slowly the machine
// schedules that other thread, the virtual timings of the code under test stay exact.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.hpp"

namespace fenlo {

class SteppingClock final : public Clock {
 public:
  WallTime wall_now() override { return WallTime{} + std::chrono::nanoseconds(ns_.load()); }
  Instant now() override { return Instant{} + std::chrono::nanoseconds(ns_.load()); }
  void sleep_for(Duration d) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (d >= std::chrono::milliseconds(20)) ns_ += d.count();
  }
  double seconds() const { return static_cast<double>(ns_.load()) / 1e9; }

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000};
};

}  // namespace fenlo
