// The selection-capture threads of the dictations: the current one, which the completion joins
// with a bound, and the earlier ones nobody waits for any more.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "base/runtime.hpp"

namespace fenlo::dictation {

// A thread started for one dictation (the selection capture). It tells when its body has ended,
// so a join can be bounded.
using CaptureThread = NamedThread;

// The current dictation's capture thread, and the threads of earlier dictations that nobody waits
// for any more (a tap, a cancel, a join that gave up). Those are kept rather than detached: they
// still read the dictation's records, so whoever owns the records joins them before freeing them.
class ContextCaptureThreadSlot {
 public:
  ContextCaptureThreadSlot() = default;
  // A thread still running here is a fault of the owner (it did not call join_all_for); it is
  // detached as a last resort.
  ~ContextCaptureThreadSlot() = default;
  // Stores the handle; one still there is retired.
  void store(CaptureThread handle);
  std::optional<CaptureThread> take();
  // Keeps a thread no dictation waits for, so that join_all_for still finds it.
  void retire(CaptureThread handle);
  // Retires the current thread, if any.
  void retire_current();
  // Joins the current and every retired thread within `bound` of real time (the owner is going
  // away, and a test clock may never move). False when some are still running; they are kept.
  bool join_all_for(std::chrono::steady_clock::duration bound);

 private:
  void reap_finished_locked();

  std::mutex mutex_;
  std::optional<CaptureThread> handle_;
  std::vector<CaptureThread> retired_;
};

}  // namespace fenlo::dictation
