// Sleep notifications a test fires itself, each on a thread of its own as the system would.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/sleep_notifications.hpp"

namespace fenlo::platform::fake {

class FakeSleepNotifications final : public SleepNotifications {
 public:
  Result<void> register_sleep_notifications(std::function<void(PowerEvent)> handler) override;

  // Refuses the registration with `error` (none: accepts it).
  void fail_registration(std::optional<std::string> error);
  bool registered();
  // Runs the handler on a new thread ("power-notice") and waits for it to return, as the system
  // waits for a suspend handler, at most kHandlerWait of real time (a handler still running then
  // is left detached with its own copy of the handler, and logged); false when nothing is
  // registered.
  bool fire(PowerEvent event);

  static constexpr std::chrono::seconds kHandlerWait{30};

 private:
  std::mutex mutex_;
  std::function<void(PowerEvent)> handler_;
  std::optional<std::string> failure_;
};

}  // namespace fenlo::platform::fake
