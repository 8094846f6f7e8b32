/*
 * Parks waiters as callbacks in a list under a mutex and runs them from the raise that wakes them.
 * Each wait tests its condition and joins the list under the same lock that raise takes, so no
 * raise can slip between the two. The callbacks run after the unlock.
 */
#include "meeting/live/signals.hpp"

#include <utility>

namespace fenlo::meeting::live {

void WakeSignal::raise() {
  detail::Resume next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      pending_ = true;
      return;
    }
    // Waiters leave in the order they came, one per raise; pending_ stays false because this raise
    // is used up.
    next = std::move(waiters_.front());
    waiters_.erase(waiters_.begin());
  }
  next();
}

bool WakeSignal::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, false);
}

boost::asio::awaitable<void> WakeSignal::wait() {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this](auto handler) {
        auto resume = detail::parked(std::move(handler));
        {
          std::lock_guard lock(mutex_);
          if (!std::exchange(pending_, false)) {
            waiters_.push_back(std::move(resume));
            return;
          }
        }
        resume();
      },
      boost::asio::use_awaitable);
}

std::uint64_t SettleSignal::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void SettleSignal::raise() {
  std::vector<detail::Resume> woken;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    woken.swap(waiters_);
  }
  // Outside the lock, because a notify_after callback runs right here and may register again,
  // which would deadlock on a held mutex.
  for (auto& resume : woken) resume();
}

boost::asio::awaitable<void> SettleSignal::wait_after(std::uint64_t seen) {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this, seen](auto handler) {
        auto resume = detail::parked(std::move(handler));
        {
          std::lock_guard lock(mutex_);
          // With `seen` 4, a raise since then has made the generation 5, and the coroutine resumes
          // instead of parking.
          if (generation_ == seen) {
            waiters_.push_back(std::move(resume));
            return;
          }
        }
        resume();
      },
      boost::asio::use_awaitable);
}

void SettleSignal::notify_after(std::uint64_t seen, std::move_only_function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (generation_ == seen) {
      waiters_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

}  // namespace fenlo::meeting::live
