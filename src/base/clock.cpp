/*
 * Implements the real clock's sleeps, a fake clock that moves only when told, and local-time
 * formatting. On the fake clock one mutex guards both times and the sleeper count, and one
 * condition variable works in both directions: sleepers announce themselves to wait_for_sleepers,
 * and advance wakes them to recheck their deadlines. Call wait_for_sleepers before advance, since
 * a later sleep counts from the already advanced time.
 */
#include "base/clock.hpp"

#include <cstdio>
#include <thread>

namespace fenlo {

void SystemClock::sleep_for(Duration d) { std::this_thread::sleep_for(d); }

bool SystemClock::sleep_for(Duration d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate stays false, so a spurious wakeup goes back to waiting; only the timeout or a
  // stop ends it.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

FakeClock::FakeClock() : FakeClock(WallTime(std::chrono::seconds(1768471200))) {}

FakeClock::FakeClock(WallTime start) : wall_(start), mono_(Instant(std::chrono::hours(1000))) {}

Clock::WallTime FakeClock::wall_now() {
  std::lock_guard lock(mutex_);
  return wall_;
}

Clock::Instant FakeClock::now() {
  std::lock_guard lock(mutex_);
  return mono_;
}

void FakeClock::sleep_for(Duration d) { sleep_for(d, std::stop_token{}); }

bool FakeClock::sleep_for(Duration d, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const Instant deadline = mono_ + d;
  ++sleepers_;
  changed_.notify_all();
  // A reached deadline wins over a stop: with d of zero this returns true even if stop was already
  // requested.
  bool reached = changed_.wait(lock, stop, [&] { return mono_ >= deadline; });
  --sleepers_;
  changed_.notify_all();
  return reached;
}

void FakeClock::advance(Duration d) {
  {
    std::lock_guard lock(mutex_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  changed_.notify_all();
}

void FakeClock::set_wall(WallTime t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

bool FakeClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_timeout, [&] { return sleepers_ >= n; });
}

std::tm local_tm(Clock::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  return tm;
}

std::string format_local(Clock::WallTime t, const char* pattern, bool with_millis) {
  // to_time_t truncates towards zero only for times after 1970, which is all we format.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::tm tm = local_tm(secs);
  char buf[128];
  // A result over 127 characters makes n zero, leaving the text empty.
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  std::string out(buf, n);
  if (with_millis) {
    // Flooring keeps this within 0 to 999 even before 1970: -0.25 s floors to -1 s and gives .750.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
    out += frac;
  }
  return out;
}

}  // namespace fenlo
