// The system's notice that the machine is about to sleep and that it woke up again. The handler
// runs on a thread of the notifier's own and may block it for a few seconds: the machine does not
// sleep before the suspend handler returns (Windows calls back before it sleeps; on Linux a delay
// inhibitor holds the sleep back until then).
#pragma once

#include <functional>

#include "base/result.hpp"

namespace fenlo::platform {

enum class PowerEvent { Suspend, Resume };

class SleepNotifications {
 public:
  virtual ~SleepNotifications() = default;
  // Registers `handler` for the life of the process; the failure's description otherwise.
  virtual Result<void> register_sleep_notifications(std::function<void(PowerEvent)> handler) = 0;
};

}  // namespace fenlo::platform
