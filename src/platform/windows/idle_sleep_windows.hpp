// The idle-sleep block on Windows: the calling thread's execution state. Both calls must come
// from the same thread (the meeting capture pipeline makes them at its start and its end).
#pragma once

#include "platform/idle_sleep.hpp"

namespace fenlo::platform::windows {

class ExecutionStateIdleSleepBlocker final : public IdleSleepBlocker {
 public:
  bool prevent_idle_sleep() override;
  void allow_idle_sleep() override;
};

}  // namespace fenlo::platform::windows
