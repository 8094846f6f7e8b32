// The clock detection runs on in the app: it sleeps like the system clock but its instants keep
// counting while the machine is suspended, so a wake shows up as a gap between two cycles. On
// Linux the steady clock stops during suspend; boot time does not. (Windows' steady clock already
// counts sleep, so there it is the steady clock.)
#pragma once

#include "base/clock.hpp"

namespace fenlo::detection {

class BootTimeClock final : public Clock {
 public:
  WallTime wall_now() override { return system_.wall_now(); }
  Instant now() override;
  void sleep_for(Duration d) override { system_.sleep_for(d); }
  bool sleep_for(Duration d, std::stop_token stop) override { return system_.sleep_for(d, stop); }

 private:
  SystemClock system_;
};

}  // namespace fenlo::detection
