// Test double of the idle-sleep block: records every call in order and refuses on demand.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/idle_sleep.hpp"

namespace fenlo::platform::fake {

class IdleSleepBlocker final : public platform::IdleSleepBlocker {
 public:
  bool prevent_idle_sleep() override;
  void allow_idle_sleep() override;

  void set_refuse(bool refuse);
  // "prevent" and "allow", in call order.
  std::vector<std::string> calls() const;
  bool held() const;

 private:
  mutable std::mutex mutex_;
  bool refuse_ = false;
  bool held_ = false;
  std::vector<std::string> calls_;
};

}  // namespace fenlo::platform::fake
