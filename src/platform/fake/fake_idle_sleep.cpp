/*
 * Keeps a single held flag rather than a count, so one allow call undoes any number of prevent
 * calls.
 */
#include "platform/fake/fake_idle_sleep.hpp"

namespace fenlo::platform::fake {

bool IdleSleepBlocker::prevent_idle_sleep() {
  std::lock_guard lock(mutex_);
  calls_.push_back("prevent");
  // The call is already logged here, and a refusal leaves held_ as it was, even when true.
  if (refuse_) return false;
  held_ = true;
  return true;
}

void IdleSleepBlocker::allow_idle_sleep() {
  std::lock_guard lock(mutex_);
  calls_.push_back("allow");
  held_ = false;
}

void IdleSleepBlocker::set_refuse(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

std::vector<std::string> IdleSleepBlocker::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool IdleSleepBlocker::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace fenlo::platform::fake
