/*
 * Turns accelerator text into X11 key grabs and reports the grabbed keys to the handler.
 * Registration parses the text on the calling thread, then passes the X11 work to the
 * application's run_or_queue, where resolve finds the keycode and modifier mask and the grab is
 * recorded in grabs_. The GDK filter looks incoming key events up in that same map, so a key is
 * reported only while its entry is there. Unregistering and destruction release the grabs through
 * ungrab.
 */
#include "desktop/gtk/shortcuts.hpp"

#include <gdk/gdkx.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <fmt/format.h>

#include "desktop/accelerator.hpp"
#include "desktop/gtk/app.hpp"

namespace fenlo::desktop::gtk {

namespace {

KeySym keysym_of(const std::string& key) {
  if (key.size() == 1) {
    char c = key[0];
    // The lowercase keysym names the key without Shift; Shift travels separately in the modifier
    // mask. 'K' gives XK_a + 10, which is XK_k.
    if (c >= 'A' && c <= 'Z') return XK_a + (c - 'A');
    if (c >= '0' && c <= '9') return XK_0 + (c - '0');
    switch (c) {
      case '`': return XK_grave;
      case '-': return XK_minus;
      case '=': return XK_equal;
      case '[': return XK_bracketleft;
      case ']': return XK_bracketright;
      case '\\': return XK_backslash;
      case ';': return XK_semicolon;
      case '\'': return XK_apostrophe;
      case ',': return XK_comma;
      case '.': return XK_period;
      case '/': return XK_slash;
      default: return NoSymbol;
    }
  }
  // Function keysyms are consecutive: "F12" gives XK_F1 + 11. A plain "F" was already taken as a
  // letter above.
  if (key[0] == 'F' && key.size() <= 3) return XK_F1 + (std::stoi(key.substr(1)) - 1);
  static constexpr std::pair<std::string_view, KeySym> kNamed[] = {
      {"Space", XK_space},   {"Enter", XK_Return}, {"Tab", XK_Tab},       {"Escape", XK_Escape},
      {"Backspace", XK_BackSpace}, {"Delete", XK_Delete}, {"Insert", XK_Insert}, {"Home", XK_Home},
      {"End", XK_End},       {"PageUp", XK_Prior}, {"PageDown", XK_Next}, {"Up", XK_Up},
      {"Down", XK_Down},     {"Left", XK_Left},    {"Right", XK_Right},
  };
  for (const auto& [name, sym] : kNamed) {
    if (key == name) return sym;
  }
  return NoSymbol;
}

// Grabs must hold whatever the lock keys are doing.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

X11Shortcuts::~X11Shortcuts() {
  for (auto& [_, grab] : grabs_) ungrab(grab);
}

Result<X11Shortcuts::Grab> X11Shortcuts::resolve(std::string_view accelerator) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return std::unexpected(parsed.error());
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return fail("Global shortcuts need an X11 display");
  KeySym sym = keysym_of(parsed->key);
  // Keycode 0 is never a real key, so it stands both for a name without a keysym and for a keysym
  // the current layout lacks. It must not reach XGrabKey, where 0 is AnyKey and would grab the
  // whole keyboard.
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(GDK_DISPLAY_XDISPLAY(display), sym);
  if (code == 0) return fail(fmt::format("The key of \"{}\" is not on this keyboard", accelerator));
  unsigned mods = 0;
  if (parsed->modifiers & kShift) mods |= ShiftMask;
  if (parsed->modifiers & kControl) mods |= ControlMask;
  if (parsed->modifiers & kAlt) mods |= Mod1Mask;
  if (parsed->modifiers & kSuper) mods |= Mod4Mask;
  return Grab{std::string(accelerator), code, mods};
}

Result<void> X11Shortcuts::register_shortcut(std::string_view accelerator) {
  auto canonical = parse_accelerator(accelerator);
  if (!canonical) return std::unexpected(canonical.error());
  std::string key = to_string(*canonical);
  // The closure may run after this call returns, so it owns a copy of the text instead of the
  // caller's view. Duplicates are checked inside it by canonical form, so two spellings of one
  // shortcut collide.
  return app_.run_or_queue("[shortcuts] register", [this, accelerator = std::string(accelerator), key]() -> Result<void> {
    if (grabs_.contains(key)) return fail(fmt::format("The shortcut {} is already registered", accelerator));
    auto grab = resolve(accelerator);
    if (!grab) return std::unexpected(grab.error());
    GdkDisplay* display = gdk_display_get_default();
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    ::Window root = DefaultRootWindow(x);
    // With detectable auto-repeat a held key sends repeated presses and a single release at the
    // end, instead of a release before each repeat.
    XkbSetDetectableAutoRepeat(x, True, nullptr);
    // A refused grab arrives as an asynchronous X error, which GDK would otherwise treat as fatal.
    // The trap catches it, and XSync makes the server answer all the requests before the trap is
    // read.
    gdk_x11_display_error_trap_push(display);
    // X matches a grab's modifiers exactly, so Control is grabbed alone, with LockMask, with
    // Mod2Mask and with both.
    for (unsigned extra : kLockVariants) XGrabKey(x, grab->keycode, grab->modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
    XSync(x, False);
    if (gdk_x11_display_error_trap_pop(display) != 0) {
      // Some of the four variants may have succeeded before one was refused; they are released so
      // that no half-registered shortcut keeps swallowing keys.
      ungrab(*grab);
      return fail(fmt::format("The shortcut {} is taken by another program", accelerator));
    }
    // One filter serves every grab, as it searches the whole map; the null window makes it see
    // events for all windows. A second installation would be redundant.
    if (!filter_installed_) {
      gdk_window_add_filter(nullptr, filter, this);
      filter_installed_ = true;
    }
    grabs_.emplace(key, std::move(*grab));
    return {};
  });
}

void X11Shortcuts::ungrab(const Grab& grab) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  gdk_x11_display_error_trap_push(display);
  // Must cover the same variants as the registration, or the key would stay grabbed under some
  // lock states.
  for (unsigned extra : kLockVariants) XUngrabKey(x, grab.keycode, grab.modifiers | extra, DefaultRootWindow(x));
  XSync(x, False);
  gdk_x11_display_error_trap_pop_ignored(display);
}

Result<void> X11Shortcuts::unregister_shortcut(std::string_view accelerator) {
  auto canonical = parse_accelerator(accelerator);
  if (!canonical) return std::unexpected(canonical.error());
  std::string key = to_string(*canonical);
  return app_.run_or_queue("[shortcuts] unregister", [this, key]() -> Result<void> {
    auto it = grabs_.find(key);
    // Removing a shortcut that isn't registered counts as success.
    if (it == grabs_.end()) return {};
    ungrab(it->second);
    grabs_.erase(it);
    return {};
  });
}

void X11Shortcuts::unregister_all() {
  (void)app_.run_or_queue("[shortcuts] unregister all", [this]() -> Result<void> {
    for (auto& [_, grab] : grabs_) ungrab(grab);
    grabs_.clear();
    return {};
  });
}

GdkFilterReturn X11Shortcuts::filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* shortcuts = static_cast<X11Shortcuts*>(self);
  auto* event = static_cast<XEvent*>(xevent);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  // Drops the lock and mouse button bits, which the stored mask never holds: Control with Mod2Mask
  // set is reduced to ControlMask and matches a plain Control grab.
  unsigned mods = event->xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
  for (const auto& [_, grab] : shortcuts->grabs_) {
    if (grab.keycode == event->xkey.keycode && grab.modifiers == mods) {
      if (shortcuts->handler_) {
        // The handler gets the accelerator as registered, not its canonical form, so callers can
        // compare it with their own text.
        shortcuts->handler_(grab.accelerator,
                            event->type == KeyPress ? ShortcutState::Pressed : ShortcutState::Released);
      }
      // The event is consumed even without a handler, so GDK doesn't process a grabbed key any
      // further.
      return GDK_FILTER_REMOVE;
    }
  }
  return GDK_FILTER_CONTINUE;
}


}  // namespace fenlo::desktop::gtk
