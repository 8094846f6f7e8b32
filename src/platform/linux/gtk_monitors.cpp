/*
 * Finds the monitor that holds a given window, or the primary one, and reports its work area in
 * physical pixels; a lookup that fails at any step yields no value.
 */
#include "platform/linux/gtk_monitors.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace fenlo::platform::gtk {
namespace {

// GDK reports the work area in application pixels; the overlay wants physical ones.
dictation::MonitorInfo info_of(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const double scale = gdk_monitor_get_scale_factor(monitor);
  // At scale 2, a work area 1920 wide that starts at x 1920 becomes 3840 wide, starting at 3840.
  return {area.x * scale, area.y * scale, area.width * scale, area.height * scale, scale};
}

}  // namespace

std::optional<dictation::MonitorInfo> GtkMonitors::monitor_of(desktop::Window& window) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  auto handle = window.native_handle();
  if (!handle) return std::nullopt;
  // GDK finds only X windows it has a GdkWindow for on this display; another handle gives null.
  GdkWindow* gdk_window =
      gdk_x11_window_lookup_for_display(display, static_cast<Window>(*handle));
  if (!gdk_window) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  if (!monitor) return std::nullopt;
  return info_of(monitor);
}

std::optional<dictation::MonitorInfo> GtkMonitors::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A desktop may mark no monitor as primary; the first one then stands in.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (!monitor) return std::nullopt;
  return info_of(monitor);
}

}  // namespace fenlo::platform::gtk
