#include "app/foreground.hpp"

namespace fenlo {

void force_foreground_window(desktop::Window& window, ForegroundControl& control) {
  auto handle = window.native_handle();
  if (!handle) return;
  if (control.foreground_window() == *handle) return;
  if (control.set_foreground_window(*handle)) return;
  const platform::KeyEvent keys[] = {{.vk = kUnassignedVirtualKey, .up = false}, {.vk = kUnassignedVirtualKey, .up = true}};
  control.send_keys(keys);
  (void)control.set_foreground_window(*handle);
}

}  // namespace fenlo
