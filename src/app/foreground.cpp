#include "app/foreground.hpp"

namespace fenlo::app {

void force_foreground_window(desktop::Window& window, ForegroundControl& control) {
  // On the main thread, behind the operations queued before: a window just created or shown from
  // another thread has its handle only once they ran.
  window.on_main([&control](desktop::Window& w) {
    auto handle = w.native_handle();
    if (!handle) return;
    if (control.foreground_window() == *handle) return;
    if (control.set_foreground_window(*handle)) return;
    const platform::KeyEvent keys[] = {{.vk = kUnassignedVirtualKey, .up = false},
                                       {.vk = kUnassignedVirtualKey, .up = true}};
    control.send_keys(keys);
    (void)control.set_foreground_window(*handle);
  });
}

}  // namespace fenlo::app
