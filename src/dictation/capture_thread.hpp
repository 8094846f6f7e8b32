// The selection-capture threads of the dictations: the current one, which the completion joins
// with a bound, and the earlier ones nobody waits for any more; and the gate through which every
// one of them reaches what the dictation lends it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/runtime.hpp"

namespace fenlo::dictation {

// What keeps a capture thread from touching the dictation's objects after they are gone. A thread
// holds the gate (shared) while it uses anything the dictation lends it: the records, the
// platform, the settings, the log. It lets go only around the accessibility readings, which may
// hang for as long as the focused application does and touch nothing but the reader the thread
// co-owns. Whoever frees the lent objects closes the gate first: closing wakes the thread's
// sleeps, waits for the step under way, and from then on a thread coming back from a reading
// ends at once. A thread past a closed gate may be detached: it uses only what it owns.
class CaptureGate {
 public:
  // Thrown by Pass::outside when the gate closed meanwhile; caught by enter. Not an exception
  // of the standard kind, so the capture's own error handling lets it through.
  struct Closed {};

  // A thread's hold on the gate while its step runs.
  class Pass {
   public:
    // Runs `read` without holding the gate and takes it again; when it closed meanwhile the
    // step ends here (Closed), before it touches anything lent.
    template <typename Read>
    auto outside(Read&& read) {
      auto result = [&] {
        lock_.unlock();
        Relock relock{lock_};
        return read();
      }();
      if (gate_.closed_) throw Closed{};
      return result;
    }
    // Where the step's sleeps listen: closing the gate cuts them short.
    std::stop_token stop_token() const { return gate_.stop_.get_token(); }

   private:
    friend class CaptureGate;
    struct Relock {
      std::shared_lock<std::shared_mutex>& lock;
      ~Relock() { lock.lock(); }
    };
    Pass(CaptureGate& gate, std::shared_lock<std::shared_mutex>& lock) : gate_(gate), lock_(lock) {}
    CaptureGate& gate_;
    std::shared_lock<std::shared_mutex>& lock_;
  };

  // Runs `step(pass)` holding the gate. False when the gate was closed before or during it.
  template <typename Step>
  bool enter(Step&& step) {
    std::shared_lock lock(mutex_);
    if (closed_) return false;
    Pass pass(*this, lock);
    try {
      step(pass);
    } catch (const Closed&) {
      return false;
    }
    return !closed_;
  }

  // Cuts the sleeps of the step under way short and waits for it to end; afterwards no thread
  // gets in again. Idempotent.
  void close();
  bool closed();

 private:
  std::shared_mutex mutex_;
  bool closed_ = false;  // written under the unique lock, read under either
  std::stop_source stop_;
};

// The lent clock as a capture step sees it: its sleeps end early once the gate closes.
class GateClock final : public Clock {
 public:
  GateClock(Clock& inner, std::stop_token stop) : inner_(inner), stop_(std::move(stop)) {}
  WallTime wall_now() override { return inner_.wall_now(); }
  Instant now() override { return inner_.now(); }
  void sleep_for(Duration d) override { (void)inner_.sleep_for(d, stop_); }
  bool sleep_for(Duration d, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    return inner_.sleep_for(d, stop_) && !stop.stop_requested();
  }

 private:
  Clock& inner_;
  std::stop_token stop_;
};

// A thread started for one dictation (the selection capture). It tells when its body has ended,
// so a join can be bounded.
using CaptureThread = NamedThread;

// The current dictation's capture thread, and the threads of earlier dictations that nobody waits
// for any more (a tap, a cancel, a join that gave up). Those are kept so that the owner's
// shut_down finds them; every thread started for this slot passes its gate.
class ContextCaptureThreadSlot {
 public:
  // How long the owner going away waits for threads to end before it leaves them, detached,
  // behind the closed gate.
  static constexpr std::chrono::milliseconds kShutdownJoin{500};

  ContextCaptureThreadSlot() = default;
  // Closes the gate (the owner should have called shut_down already); a thread still running is
  // then detached on what it owns.
  ~ContextCaptureThreadSlot();
  ContextCaptureThreadSlot(const ContextCaptureThreadSlot&) = delete;
  ContextCaptureThreadSlot& operator=(const ContextCaptureThreadSlot&) = delete;

  // Shared with every capture thread started for this slot.
  const std::shared_ptr<CaptureGate>& gate() const { return gate_; }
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
  // Before the objects the threads borrow are freed: closes the gate, then joins every thread
  // within `bound` of real time. The ones still running (inside an accessibility reading) are
  // detached and logged; they can only end. True when all were joined. Idempotent.
  bool shut_down(std::chrono::steady_clock::duration bound = kShutdownJoin);

 private:
  void reap_finished_locked();

  std::shared_ptr<CaptureGate> gate_ = std::make_shared<CaptureGate>();
  std::mutex mutex_;
  std::optional<CaptureThread> handle_;
  std::vector<CaptureThread> retired_;
};

}  // namespace fenlo::dictation
