#include "dictation/capture_thread.hpp"

#include <thread>

namespace fenlo::dictation {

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

}  // namespace fenlo::dictation
