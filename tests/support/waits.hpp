// Waiting in real time, bounded, for a condition another thread or process makes true. A test
// that waits unbounded hangs the whole run when the fault it looks for is there.
#pragma once

#include <chrono>
#include <thread>

namespace fenlo::test {

// True as soon as `done()` holds; false when it still does not after `limit`. The limit is
// generous because a loaded machine is slow, not because the code under test may be.
template <typename Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace fenlo::test
