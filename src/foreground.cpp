/*
 * Brings a window to the foreground, and does nothing if it has no native handle or is already
 * there.
 */
#include "foreground.hpp"

namespace fenlo {

void force_foreground_window(desktop::Window& window, ForegroundControl& control) {
  auto handle = window.native_handle();
  if (!handle) return;
  if (control.foreground_window() == *handle) return;
  if (control.set_foreground_window(*handle)) return;
  // Windows may refuse the first request; sending input before the second can make it accept.
  const ForegroundControl::Key keys[] = {{kUnassignedVirtualKey, false}, {kUnassignedVirtualKey, true}};
  control.send_keys(keys);
  (void)control.set_foreground_window(*handle);
}

}  // namespace fenlo
