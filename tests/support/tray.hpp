// A tray that remembers every phase it was shown, for tests of who sets the tray and when.
#pragma once

#include <mutex>
#include <vector>

#include "app/shell_services.hpp"

namespace fenlo::test {

// `states` is written under `mutex` because dictation threads set the tray; a test reads it
// once those threads have finished.
class RecordingTray final : public app::TrayStateSink {
 public:
  void set_tray_state(app::TrayState s) override {
    std::lock_guard lock(mutex);
    states.push_back(s);
  }
  std::mutex mutex;
  std::vector<app::TrayState> states;
};

}  // namespace fenlo::test
