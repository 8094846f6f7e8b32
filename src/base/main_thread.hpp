// The main (UI) thread as background code reaches it: every window, webview, tray and menu call
// runs there, and nothing else may block it. The desktop layer's application is the real poster;
// tests queue tasks and run them on their own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace fenlo {

// What the desktop layer provides so background code can reach the main (UI) thread: every
// window, webview, tray and menu call runs there.
class MainThreadPoster {
 public:
  virtual ~MainThreadPoster() = default;
  // Queues `task` to run once on the main thread. False when the main loop is gone (the task
  // is then dropped unrun).
  virtual bool post_to_main(std::function<void()> task) = 0;
};

// Test double of the main loop: tasks queue up until the test runs them on its own thread.
class QueuedMainThread final : public MainThreadPoster {
 public:
  bool post_to_main(std::function<void()> task) override;
  // Runs every queued task (and tasks they queue) in order; returns how many ran.
  std::size_t run_pending();
  std::size_t pending() const;
  // Makes later posts fail, as after the main loop ended.
  void close();
  // Waits (real time, bounded) until at least `n` tasks are queued.
  bool wait_for_pending(std::size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
};

}  // namespace fenlo
