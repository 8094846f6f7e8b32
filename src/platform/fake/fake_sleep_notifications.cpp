/*
 * Holds one handler, which a later successful registration replaces, and runs a copy of it when
 * the test fires an event.
 */
#include "platform/fake/fake_sleep_notifications.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

namespace fenlo::platform::fake {

Result<void> FakeSleepNotifications::register_sleep_notifications(std::function<void(PowerEvent)> handler) {
  std::lock_guard lock(mutex_);
  // The failure persists until cleared, and a refused registration leaves an earlier handler in
  // place.
  if (failure_) return fail(*failure_);
  handler_ = std::move(handler);
  return {};
}

void FakeSleepNotifications::fail_registration(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

bool FakeSleepNotifications::registered() {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(handler_);
}

bool FakeSleepNotifications::fire(PowerEvent event) {
  std::function<void(PowerEvent)> handler;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the handler runs without the lock and can register again or call
    // registered().
    handler = handler_;
  }
  if (!handler) return false;
  NamedThread notice("power-notice", nullptr, [handler, event](std::stop_token) { handler(event); });
  SystemClock clock;
  (void)notice.join_for(clock, kHandlerWait, *logger("fenlo_lib::platform::fake"), "[fake] the sleep handler",
                        spdlog::level::err);
  // Means a handler was started, even if the wait ran out.
  return true;
}

}  // namespace fenlo::platform::fake
