/*
 * Listens for raw XInput2 key events on a connection of its own and hands them to a callback as
 * Windows key codes. start() does the setup on the caller's thread, then a named thread runs the
 * loop, which drains queued events and sleeps in poll() until the X socket or the wake pipe is
 * readable. The watch and its thread share the Loop, so a thread that outlasts the bounded join
 * still has a valid connection, pipe and callback.
 */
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
#include "base/log.hpp"

namespace fenlo::platform::linux {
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
  // Letters of either case map to the upper-case code: XK_c is 0x63, so 'A' + 2 gives 0x43, which
  // is vk::kC.
  if (sym >= XK_a && sym <= XK_z) return static_cast<std::uint16_t>('A' + (sym - XK_a));
  if (sym >= XK_A && sym <= XK_Z) return static_cast<std::uint16_t>(sym);
  if (sym >= XK_0 && sym <= XK_9) return static_cast<std::uint16_t>(sym);
  return 0xFF;
}

}  // namespace

// What the watch's thread reads; it ends with the last of the thread and the watch.
struct KeyWatch::Loop {
  LinuxPlatform* platform = nullptr;
  std::function<void(const WatchedKey&)> on_key;
  XDisplay* display = nullptr;
  int xi_opcode = 0;
  int wake[2] = {-1, -1};
  std::atomic<bool> stopping{false};

  ~Loop() {
    if (display) close_quiet_display(display);
    for (int fd : wake) {
      if (fd >= 0) close(fd);
    }
  }
  void run();
};

std::unique_ptr<KeyWatch> KeyWatch::start(LinuxPlatform& platform, std::function<void(const WatchedKey&)> on_key,
                                          const std::string& display_name) {
  auto loop = std::make_shared<Loop>();
  loop->platform = &platform;
  loop->on_key = std::move(on_key);
  Display* d = open_quiet_display(display_name.empty() ? nullptr : display_name.c_str());
  if (!d) return nullptr;
  loop->display = d;
  int event = 0, error = 0;
  int major = 2, minor = 0;
  // The version must be announced before XInput2 events are selected. On failure the Loop's
  // destructor closes the display and whatever pipe ends exist.
  if (!XQueryExtension(d, "XInputExtension", &loop->xi_opcode, &event, &error) ||
      XIQueryVersion(d, &major, &minor) != Success || pipe2(loop->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return nullptr;
  }
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask_bits, XI_RawKeyPress);
  XISetMask(mask_bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  // Waits until the server has handled the selection, so keys pressed after start() returns are
  // reported.
  XSync(d, False);
  std::unique_ptr<KeyWatch> watch(new KeyWatch());
  watch->loop_ = loop;
  watch->thread_ = NamedThread("ctrl-win-hotkey", nullptr, [loop](std::stop_token) { loop->run(); });
  return watch;
}

KeyWatch::~KeyWatch() {
  if (!loop_) return;
  // The flag is set before the byte is written, so the woken thread finds it set and leaves the
  // loop.
  loop_->stopping = true;
  if (loop_->wake[1] >= 0) (void)!write(loop_->wake[1], "x", 1);
  // Real time: the app is going away, and nothing here has a clock of its own.
  SystemClock clock;
  (void)thread_.join_for(clock, kStopBound, *logger("fenlo_lib::win_hotkey"), "[ctrl-win] key watch thread");
}

void KeyWatch::Loop::run() {
  while (!stopping) {
    // Xlib may already hold events it has read from the socket, which poll() would not signal, so
    // the queue is emptied before sleeping.
    while (!stopping && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      // XGetEventData comes last in the test: once it succeeds, XFreeEventData below has to be
      // reached.
      if (cookie->type != GenericEvent || cookie->extension != xi_opcode || !XGetEventData(display, cookie)) continue;
      if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
        auto* raw = static_cast<XIRawEvent*>(cookie->data);
        bool down = cookie->evtype == XI_RawKeyPress;
        // Group 0, level 0 gives the unshifted symbol of the first layout, whatever modifiers are
        // held.
        KeySym sym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(raw->detail), 0, 0);
        WatchedKey key{vk_of(sym), down, platform->consume_synthetic_key(static_cast<unsigned>(raw->detail), down)};
        on_key(key);
      }
      XFreeEventData(display, cookie);
    }
    // No time-out: the stop writes to the wake pipe, so an idle watch sleeps until a key or the
    // stop instead of waking every second for nothing.
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
    (void)poll(fds, 2, -1);
  }
}

}  // namespace fenlo::platform::linux
