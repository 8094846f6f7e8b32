/*
 * Keeps the system awake with a state that lasts until cleared; the display may still turn off.
 */
#ifdef _WIN32

#include "platform/windows/idle_sleep_windows.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace fenlo::platform::windows {

bool ExecutionStateIdleSleepBlocker::prevent_idle_sleep() {
  // The call returns the previous state, and zero means failure.
  return SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0;
}

void ExecutionStateIdleSleepBlocker::allow_idle_sleep() { SetThreadExecutionState(ES_CONTINUOUS); }

}  // namespace fenlo::platform::windows

#endif
