/*
 * Reads boot time where the platform defines it; without that clock, or when reading it fails,
 * now() takes its instant from system_.
 */
#include "detection/boot_clock.hpp"

#include <ctime>

namespace fenlo::detection {

Clock::Instant BootTimeClock::now() {
#ifdef CLOCK_BOOTTIME
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) == 0) {
    return Instant(std::chrono::duration_cast<Instant::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                 std::chrono::nanoseconds(ts.tv_nsec)));
  }
#endif
  return system_.now();
}

}  // namespace fenlo::detection
