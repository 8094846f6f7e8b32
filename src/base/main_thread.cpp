/*
 * Tasks pass through a mutex-guarded queue: posting appends and wakes waiters, draining takes them
 * oldest first, and closing drops what remains and refuses later posts.
 */
#include "base/main_thread.hpp"

namespace fenlo {

bool QueuedMainThread::post_to_main(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
  }
  changed_.notify_all();
  return true;
}

std::size_t QueuedMainThread::run_pending() {
  std::size_t ran = 0;
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs unlocked, so a task may post again without deadlocking; this same loop then picks up
    // the new task.
    task();
    ++ran;
  }
}

std::size_t QueuedMainThread::pending() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void QueuedMainThread::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  tasks_.clear();
}

bool QueuedMainThread::wait_for_pending(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return tasks_.size() >= n; });
}

}  // namespace fenlo
