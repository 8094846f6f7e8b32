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

WindowsSleepNotifications::~WindowsSleepNotifications() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->handler = nullptr;
}

Result<void> WindowsSleepNotifications::register_sleep_notifications(std::function<void(PowerEvent)> handler) {
  if (state_) return fail("sleep notifications are already registered");
  // Kept for the process on purpose (see State): the registration outlives everything.
  auto* state = new State{{}, std::move(handler)};
  auto* subscription = new PowerSubscription{&WindowsSleepNotifications::on_power_event, state};
  // The handle is not kept: nothing unregisters, the registration ends with the process.
  PVOID registration = nullptr;
  DWORD code = PowerRegisterSuspendResumeNotification(kDeviceNotifyCallback, subscription, &registration);
  if (code != ERROR_SUCCESS) {
    // Windows holds no pointer to a record it refused.
    delete subscription;
    delete state;
    return fail(fmt::format("{}", code));
  }
  state_ = state;
  subscription_ = subscription;
  return {};
}

unsigned long __stdcall WindowsSleepNotifications::on_power_event(void* context, unsigned long type, void*) {
  if (!context) return 0;
  std::optional<PowerEvent> event;
  if (type == kPbtApmSuspend) event = PowerEvent::Suspend;
  if (type == kPbtApmResumeAutomatic) event = PowerEvent::Resume;
  if (!event) return 0;
  auto* state = static_cast<State*>(context);
  std::function<void(PowerEvent)> handler;
  {
    std::lock_guard lock(state->mutex);
    handler = state->handler;
  }
  // The suspend handler may block this thread for seconds: Windows waits for it before sleeping.
  if (handler) handler(*event);
  return 0;
}

}  // namespace fenlo::platform::windows

#endif
