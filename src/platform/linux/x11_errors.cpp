#include "platform/linux/x11_errors.hpp"

#include <mutex>
#include <set>

namespace fenlo::platform::linux {
namespace {

// Xlib's error handler is process-wide and takes no user data, so the set of our connections has
// to be process-wide as well. It holds no program state: only which connections are ours.
struct Registry {
  std::recursive_mutex mutex;  // recursive: an error may arrive while closing
  std::set<Display*> ours;
  XErrorHandler previous = nullptr;
  bool installed = false;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

int handle_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(registry().mutex);
    if (registry().ours.contains(display)) return 0;
    previous = registry().previous;
  }
  return previous ? previous(display, event) : 0;
}

}  // namespace

Display* open_quiet_display(const char* name) {
  Display* display = XOpenDisplay(name);
  if (!display) return nullptr;
  std::lock_guard lock(registry().mutex);
  registry().ours.insert(display);
  if (!registry().installed) {
    registry().previous = XSetErrorHandler(handle_error);
    registry().installed = true;
  }
  return display;
}

void close_quiet_display(Display* display) {
  if (!display) return;
  // Held across the close so no new connection at the same address is registered meanwhile.
  std::lock_guard lock(registry().mutex);
  XCloseDisplay(display);
  registry().ours.erase(display);
}

}  // namespace fenlo::platform::linux
