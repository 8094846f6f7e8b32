/*
 * Implements the real clock's wait with the standard library's thread sleep.
 */
#include "clock.hpp"

#include <thread>

namespace fenlo {

void SystemClock::sleep_for(Duration d) { std::this_thread::sleep_for(d); }

}  // namespace fenlo
