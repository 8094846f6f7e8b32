#ifdef _WIN32

#include "platform/windows/power_notifications_windows.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>

#include <fmt/format.h>

// powrprof exports it; this MinGW release's headers do not declare it.
extern "C" __declspec(dllimport) DWORD WINAPI PowerRegisterSuspendResumeNotification(DWORD flags, HANDLE recipient,
                                                                                      PVOID* registration);

namespace fenlo::platform::windows {
namespace {
constexpr DWORD kDeviceNotifyCallback = 2;  // DEVICE_NOTIFY_CALLBACK
}  // namespace

Result<void> WindowsSleepNotifications::register_sleep_notifications(std::function<void(PowerEvent)> handler) {
  std::lock_guard lock(mutex_);
  if (registered_) return fail("sleep notifications are already registered");
  handler_ = std::move(handler);
  subscription_.callback = &WindowsSleepNotifications::on_power_event;
  subscription_.context = this;
  // The handle is not kept: nothing unregisters, the registration ends with the process.
  PVOID registration = nullptr;
  DWORD code = PowerRegisterSuspendResumeNotification(kDeviceNotifyCallback, &subscription_, &registration);
  if (code != ERROR_SUCCESS) {
    handler_ = nullptr;
    return fail(fmt::format("{}", code));
  }
  registered_ = true;
  return {};
}

unsigned long __stdcall WindowsSleepNotifications::on_power_event(void* context, unsigned long type, void*) {
  if (!context) return 0;
  std::optional<PowerEvent> event;
  if (type == kPbtApmSuspend) event = PowerEvent::Suspend;
  if (type == kPbtApmResumeAutomatic) event = PowerEvent::Resume;
  if (!event) return 0;
  auto* self = static_cast<WindowsSleepNotifications*>(context);
  std::function<void(PowerEvent)> handler;
  {
    std::lock_guard lock(self->mutex_);
    handler = self->handler_;
  }
  // The suspend handler may block this thread for seconds: Windows waits for it before sleeping.
  if (handler) handler(*event);
  return 0;
}

}  // namespace fenlo::platform::windows

#endif
