// A one-use countdown for tests, in place of std::latch and std::barrier: MinGW's libstdc++ (GCC
// 12) waits for those through a shared pool of condition variables that loses wake-ups, so a
// case using them can hang on Windows. This one waits on its own mutex and condition variable.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace fenlo::test {

class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down(std::ptrdiff_t n = 1) {
    std::lock_guard lock(mutex_);
    count_ -= n;
    if (count_ <= 0) reached_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    reached_.wait(lock, [&] { return count_ <= 0; });
  }
  void arrive_and_wait() {
    count_down();
    wait();
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  std::ptrdiff_t count_;
};

}  // namespace fenlo::test
