// A service route that answers only once the test lets it: holds a call at the service for as
// long as a test needs it in flight.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "fakes/fake_cloud.hpp"

namespace fenlo::fakes {

struct HeldRoute {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;

  Response hold() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    return Response::json({{"ok", true}});
  }
  bool wait_for_waiting(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return waiting >= count; });
  }
  void let_go() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

}  // namespace fenlo::fakes
