/*
 * Keeps the threads that capture a dictation's context reachable until they end, and bounds how
 * long the owner waits for them. One mutex guards the current handle and the retired list, and
 * threads that have finished are joined whenever a handle is stored or retired. The gate has a
 * lock of its own: shutting down closes it first, then joins, then detaches what still runs.
 */
#include "dictation/capture_thread.hpp"

#include <thread>

#include "base/log.hpp"

namespace fenlo::dictation {

void CaptureGate::close() {
  // The stop request comes before the lock because a sleeping step holds the gate shared; locking
  // first would wait out its whole sleep.
  stop_.request_stop();
  std::unique_lock lock(mutex_);
  closed_ = true;
}

bool CaptureGate::closed() {
  std::shared_lock lock(mutex_);
  return closed_;
}

ContextCaptureThreadSlot::~ContextCaptureThreadSlot() { gate_->close(); }

// The caller must already hold mutex_.
void ContextCaptureThreadSlot::reap_finished_locked() {
  std::erase_if(retired_, [](CaptureThread& h) { return h.join_if_finished(); });
}

void ContextCaptureThreadSlot::store(CaptureThread handle) {
  std::lock_guard lock(mutex_);
  reap_finished_locked();
  if (handle_) retired_.push_back(std::move(*handle_));
  handle_ = std::move(handle);
}

std::optional<CaptureThread> ContextCaptureThreadSlot::take() {
  std::lock_guard lock(mutex_);
  auto out = std::move(handle_);
  // A moved-from optional still counts as engaged, so without the reset a later store would retire
  // an empty handle.
  handle_.reset();
  return out;
}

void ContextCaptureThreadSlot::retire(CaptureThread handle) {
  std::lock_guard lock(mutex_);
  reap_finished_locked();
  retired_.push_back(std::move(handle));
}

void ContextCaptureThreadSlot::retire_current() {
  std::lock_guard lock(mutex_);
  reap_finished_locked();
  if (handle_) retired_.push_back(std::move(*handle_));
  handle_.reset();
}

bool ContextCaptureThreadSlot::join_all_for(std::chrono::steady_clock::duration bound) {
  std::vector<CaptureThread> all;
  {
    std::lock_guard lock(mutex_);
    all = std::move(retired_);
    retired_.clear();
    if (handle_) all.push_back(std::move(*handle_));
    handle_.reset();
  }
  // The wait holds no lock: a thread being joined never needs this slot, but a dictation might.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool all_joined = true;
  // The deadline is shared: with a bound of 500 ms, three hanging threads cost about 500 ms
  // together, not 1500.
  for (auto& h : all) {
    while (h.started() && !h.finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!h.join_if_finished()) all_joined = false;
  }
  if (!all_joined) {
    std::lock_guard lock(mutex_);
    for (auto& h : all) {
      if (h.started()) retired_.push_back(std::move(h));
    }
  }
  return all_joined;
}

bool ContextCaptureThreadSlot::shut_down(std::chrono::steady_clock::duration bound) {
  gate_->close();
  if (join_all_for(bound)) return true;
  std::vector<CaptureThread> left;
  {
    std::lock_guard lock(mutex_);
    left = std::move(retired_);
    retired_.clear();
  }
  logger("fenlo_lib::dictation_commands")
      ->warn("[dictation] {} context capture thread(s) still inside a reading; detached behind the closed gate",
             left.size());
  for (auto& h : left) h.detach();
  return false;
}

}  // namespace fenlo::dictation
