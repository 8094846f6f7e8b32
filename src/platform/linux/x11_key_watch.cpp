#include "platform/linux/x11_key_watch.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/linux/x11_errors.hpp"
#include "base/crash_log.hpp"

namespace fenlo::platform::linux_x11 {
namespace {

std::uint16_t vk_of(KeySym sym) {
  switch (sym) {
    case XK_Control_L: return vk::kLControl;
    case XK_Control_R: return vk::kRControl;
    case XK_Super_L: return vk::kLWin;
    case XK_Super_R: return vk::kRWin;
    case XK_Shift_L: return vk::kLShift;
    case XK_Shift_R: return vk::kRShift;
    case XK_Alt_L: return vk::kLMenu;
    case XK_Alt_R: return vk::kRMenu;
    case XK_Left: return vk::kLeft;
    default: break;
  }
  if (sym >= XK_a && sym <= XK_z) return static_cast<std::uint16_t>('A' + (sym - XK_a));
  if (sym >= XK_A && sym <= XK_Z) return static_cast<std::uint16_t>(sym);
  if (sym >= XK_0 && sym <= XK_9) return static_cast<std::uint16_t>(sym);
  return 0xFF;
}

}  // namespace

std::unique_ptr<KeyWatch> KeyWatch::start(LinuxPlatform& platform, std::function<void(const WatchedKey&)> on_key,
                                          const std::string& display_name) {
  std::unique_ptr<KeyWatch> watch(new KeyWatch());
  watch->platform_ = &platform;
  watch->on_key_ = std::move(on_key);
  Display* d = open_quiet_display(display_name.empty() ? nullptr : display_name.c_str());
  if (!d) return nullptr;
  watch->display_ = d;
  int event = 0, error = 0;
  int major = 2, minor = 0;
  if (!XQueryExtension(d, "XInputExtension", &watch->xi_opcode_, &event, &error) ||
      XIQueryVersion(d, &major, &minor) != Success || pipe2(watch->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    close_quiet_display(d);
    watch->display_ = nullptr;
    return nullptr;
  }
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask_bits, XI_RawKeyPress);
  XISetMask(mask_bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  XSync(d, False);
  watch->thread_ = std::thread([raw = watch.get()] {
    set_current_thread_name("ctrl-win-hotkey");
    ThreadSignalStack signal_stack;  // so a stack overflow here is still reported
    raw->loop();
  });
  return watch;
}

KeyWatch::~KeyWatch() {
  stopping_ = true;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  if (display_) close_quiet_display(display_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

void KeyWatch::loop() {
  while (!stopping_) {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ || !XGetEventData(display_, cookie)) continue;
      if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
        auto* raw = static_cast<XIRawEvent*>(cookie->data);
        bool down = cookie->evtype == XI_RawKeyPress;
        KeySym sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(raw->detail), 0, 0);
        WatchedKey key{vk_of(sym), down, platform_->consume_synthetic_key(static_cast<unsigned>(raw->detail), down)};
        on_key_(key);
      }
      XFreeEventData(display_, cookie);
    }
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    (void)poll(fds, 2, 1000);
  }
}

}  // namespace fenlo::platform::linux_x11
