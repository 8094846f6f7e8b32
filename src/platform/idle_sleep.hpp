// Keeping the computer awake while a meeting records: the system must not sleep because nobody
// touches the keyboard, though the user may still suspend it on purpose. Windows sets the
// thread's execution state; Linux takes a systemd-logind "idle" inhibitor lock (a no-op where
// logind does not run); the fake records the calls and fails on demand.
#pragma once

namespace fenlo::platform {

class IdleSleepBlocker {
 public:
  virtual ~IdleSleepBlocker() = default;
  // Starts blocking idle sleep; false when the system refused (nothing is then held).
  virtual bool prevent_idle_sleep() = 0;
  // Ends a block taken by prevent_idle_sleep; harmless when none is held.
  virtual void allow_idle_sleep() = 0;
};

}  // namespace fenlo::platform
