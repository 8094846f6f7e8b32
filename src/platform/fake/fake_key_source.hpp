// A key source for tests: the events are scripted and delivered on the caller's thread.
#pragma once

#include <memory>
#include <mutex>

#include "platform/key_source.hpp"

namespace fenlo::platform::fake {

// What every source made by one factory shares, so a test can see which ones ran.
struct KeySourceLog {
  std::mutex mutex;
  int started = 0;
  int stopped = 0;
  bool refuse_install = false;  // start answers false, as a hook the system refuses
  bool can_swallow = true;
  std::function<bool(const KeyEvent&)> current;  // the running watch's handler

  // Delivers one event to the running watch, as the system would; answers whether it was swallowed.
  bool deliver(const KeyEvent& event) {
    std::function<bool(const KeyEvent&)> handler;
    {
      std::lock_guard lock(mutex);
      handler = current;
    }
    return handler && handler(event);
  }
};

class ScriptedKeySource final : public KeySource {
 public:
  explicit ScriptedKeySource(std::shared_ptr<KeySourceLog> log) : log_(std::move(log)) {}
  ~ScriptedKeySource() override { stop(); }
  bool start(std::function<bool(const KeyEvent&)> on_key) override {
    std::lock_guard lock(log_->mutex);
    if (log_->refuse_install) return false;
    ++log_->started;
    running_ = true;
    log_->current = std::move(on_key);
    return true;
  }
  void stop() override {
    std::lock_guard lock(log_->mutex);
    if (!running_) return;
    running_ = false;
    ++log_->stopped;
    // The handler stays reachable: a real source may still deliver an event in flight.
  }
  bool can_swallow() const override { return log_->can_swallow; }

 private:
  std::shared_ptr<KeySourceLog> log_;
  bool running_ = false;
};

inline KeySourceFactory scripted_key_sources(std::shared_ptr<KeySourceLog> log) {
  return [log]() -> std::unique_ptr<KeySource> { return std::make_unique<ScriptedKeySource>(log); };
}

}  // namespace fenlo::platform::fake
