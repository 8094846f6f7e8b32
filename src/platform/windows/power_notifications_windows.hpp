// Suspend and resume on Windows: PowerRegisterSuspendResumeNotification with a callback
// (DEVICE_NOTIFY_CALLBACK). Windows calls back on a thread of its own before the machine sleeps
// and after it woke; only "suspending" (PBT_APMSUSPEND) and "resumed automatically"
// (PBT_APMRESUMEAUTOMATIC) reach the handler. The registration is never removed: it lasts until
// the process ends, so this object must live as long as the process (main() owns it).
#pragma once

#ifdef _WIN32

#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/sleep_notifications.hpp"

namespace fenlo::platform::windows {

inline constexpr unsigned long kPbtApmSuspend = 4;
inline constexpr unsigned long kPbtApmResumeAutomatic = 18;

// The record Windows keeps a pointer to (DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS, which this MinGW
// release does not declare): the callback and its context.
struct PowerSubscription {
  unsigned long(__stdcall* callback)(void* context, unsigned long type, void* setting) = nullptr;
  void* context = nullptr;
};

class WindowsSleepNotifications final : public SleepNotifications {
 public:
  WindowsSleepNotifications() = default;
  WindowsSleepNotifications(const WindowsSleepNotifications&) = delete;
  WindowsSleepNotifications& operator=(const WindowsSleepNotifications&) = delete;
  // The handler is dropped; the record Windows holds stays valid (and silent) to the end.
  ~WindowsSleepNotifications() override;

  // A second registration is refused: the first one stays for the life of the process.
  Result<void> register_sleep_notifications(std::function<void(PowerEvent)> handler) override;

  // The record handed to Windows (none before a registration), for tests that call back through
  // it as Windows would.
  const PowerSubscription* subscription() const { return subscription_; }

  // The callback: passes suspend (4) and automatic resume (18) to the handler, ignores every other
  // event type, and always answers 0.
  static unsigned long __stdcall on_power_event(void* context, unsigned long type, void* setting);

  // What the record's context points at. The registration is never removed, so the record and
  // this state are allocated once and kept for the life of the process: a callback can never
  // reach freed memory, even after this object is gone.
  struct State {
    std::mutex mutex;  // guards handler between registration, destruction and Windows' thread
    std::function<void(PowerEvent)> handler;
  };

 private:
  State* state_ = nullptr;
  PowerSubscription* subscription_ = nullptr;
};

}  // namespace fenlo::platform::windows

#endif  // _WIN32
