// Time as a dependency: every module takes a Clock so tests can drive time instead of waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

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
  // Like sleep_for, but returns early once `stop` is requested. Returns false when stopped,
  // true when the full time passed. Loops that must end promptly on shutdown sleep with this.
  // The default is not interruptible; the clocks here override it.
  virtual bool sleep_for(Duration d, std::stop_token stop) {
    sleep_for(d);
    return !stop.stop_requested();
  }
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  WallTime wall_now() override { return std::chrono::system_clock::now(); }
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration d) override;
  bool sleep_for(Duration d, std::stop_token stop) override;
};

// A clock for tests: time stands still until the test advances it. Sleepers wake when the
// advanced time reaches their deadline, so a loop "every 3 s" runs once per advance(3s).
class FakeClock final : public Clock {
 public:
  // Starts at a fixed wall time (2026-01-15 10:00:00 UTC) unless told otherwise.
  FakeClock();
  explicit FakeClock(WallTime start);

  WallTime wall_now() override;
  Instant now() override;
  void sleep_for(Duration d) override;
  bool sleep_for(Duration d, std::stop_token stop) override;

  // Moves both clocks forward and wakes every sleeper whose deadline has come.
  void advance(Duration d);
  // Sets the wall clock alone (monotonic time never goes back).
  void set_wall(WallTime t);
  // Number of threads currently blocked in sleep_for.
  std::size_t sleepers() const;
  // Waits (in real time, at most `real_timeout`) until at least `n` threads sleep on this clock.
  // Tests call it before advance() so a worker has reached its sleep. Returns false on timeout.
  bool wait_for_sleepers(std::size_t n,
                         std::chrono::milliseconds real_timeout = std::chrono::milliseconds(5000));

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  WallTime wall_;
  Instant mono_;
  std::size_t sleepers_ = 0;
};

// Local calendar time of a wall time, by the system's time-zone rules.
std::tm local_tm(Clock::WallTime t);
// Formats a wall time in local time with strftime's `pattern`; "%.3f"-style milliseconds are
// added by `with_millis` as ".mmm" after the formatted text.
std::string format_local(Clock::WallTime t, const char* pattern, bool with_millis = false);

}  // namespace fenlo
