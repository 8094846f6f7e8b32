#include "app/foreground.hpp"

#include <vector>

namespace fenlo {

void force_foreground_window(desktop::Window& window, ForegroundControl& control) {
  auto handle = window.native_handle();
  if (!handle) return;
  if (control.foreground_window() == *handle) return;
  if (control.set_foreground_window(*handle)) return;
  const ForegroundControl::Key keys[] = {{kUnassignedVirtualKey, false}, {kUnassignedVirtualKey, true}};
  control.send_keys(keys);
  (void)control.set_foreground_window(*handle);
}

void PlatformForeground::send_keys(std::span<const Key> keys) {
  std::vector<platform::KeyEvent> events;
  events.reserve(keys.size());
  for (const auto& key : keys) events.push_back({.vk = key.vk, .up = key.up, .extended = false});
  (void)platform_.send_keys(events);
}

}  // namespace fenlo
