// The wake-up signals of a live session. A coroutine waits without holding a runtime thread and
// resumes on its own executor.
//
// `WakeSignal` keeps one pending wake-up: a raise with nobody waiting is not lost, and many raises
// before the next wait still wake it once. `SettleSignal` is for waiters that test a condition
// (counters, a map) and sleep until it may have changed: they read `generation()` first, test,
// then `wait_after(generation)`, so a raise that lands between their test and their wait still
// wakes them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fenlo::meeting::live {

namespace detail {
// A parked coroutine: resuming posts its continuation to its own executor.
using Resume = std::move_only_function<void()>;
template <class Handler>
Resume parked(Handler handler) {
  auto executor = boost::asio::get_associated_executor(handler);
  return [handler = std::move(handler), executor]() mutable {
    boost::asio::post(executor, [handler = std::move(handler)]() mutable { handler(); });
  };
}
}  // namespace detail

class WakeSignal {
 public:
  // Wakes one waiter, or leaves one wake-up for the next wait.
  void raise();
  // Returns at once when a wake-up is pending (and takes it).
  boost::asio::awaitable<void> wait();
  // Takes a pending wake-up without waiting.
  bool try_take();

 private:
  std::mutex mutex_;
  bool pending_ = false;
  std::vector<detail::Resume> waiters_;
};

class SettleSignal {
 public:
  std::uint64_t generation() const;
  // Wakes every waiter.
  void raise();
  // Returns once the generation differs from `seen` (at once when it already does).
  boost::asio::awaitable<void> wait_after(std::uint64_t seen);
  // Calls `wake` once the generation differs from `seen` (at once when it already does), from
  // the raising thread: for waiters that also wake on something else, such as a deadline.
  void notify_after(std::uint64_t seen, std::move_only_function<void()> wake);

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::vector<detail::Resume> waiters_;
};

}  // namespace fenlo::meeting::live
