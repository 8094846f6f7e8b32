// Time as a dependency: every module takes a Clock so tests can drive time instead of waiting.
#pragma once

#include <chrono>
#include <memory>

namespace fenlo {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual WallTime wall_now() = 0;
  virtual Instant now() = 0;
  // Blocks the calling thread for `d` of this clock's time (a fake clock returns once advanced).
  virtual void sleep_for(Duration d) = 0;
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  WallTime wall_now() override { return std::chrono::system_clock::now(); }
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration d) override;
};

}  // namespace fenlo
