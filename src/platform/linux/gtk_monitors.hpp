// Monitors as GDK sees them, for placing windows of the GTK backend. Main thread only.
#pragma once

#include "dictation/overlay.hpp"

namespace fenlo::platform::gtk {

class GtkMonitors final : public dictation::MonitorSource {
 public:
  std::optional<dictation::MonitorInfo> monitor_of(desktop::Window& window) override;
  std::optional<dictation::MonitorInfo> primary_monitor() override;
};

}  // namespace fenlo::platform::gtk
