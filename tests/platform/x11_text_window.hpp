// A minimal X11 text editor for tests, on its own connection and thread: it takes the keyboard
// focus, types printable keys at the caret, moves and extends a selection with (Shift+)Left,
// replaces the selection on input, and pastes the CLIPBOARD's UTF-8 text on Ctrl+V the way any
// client does (by asking the selection owner).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/waits.hpp"

namespace fenlo::testing {

// Once the constructor has started the thread, only loop() uses the connection until the
// destructor has joined it, so Xlib is never called from two threads at once. Callers see the text
// and selection through the mutex.
class X11TextWindow {
 public:
  explicit X11TextWindow(const std::string& title) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, 300, 100, 0, 0, 0xFFFFFF);
    // Chosen before the window is mapped, or the MapNotify awaited below could be missed.
    XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask | PropertyChangeMask);
    XStoreName(display_, window_, title.c_str());
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    // Xlib takes 32-bit format properties as an array of long, even where long has 64 bits.
    long pid = getpid();
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(display_, window_);
    XEvent event;
    // The X server refuses focus for a window that is not yet viewable.
    do {
      XNextEvent(display_, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    // Returns once the server has handled the focus request, so keys sent after construction find
    // the window focused.
    XSync(display_, False);
    thread_ = std::thread([this] { loop(); });
  }

  ~X11TextWindow() {
    stop_ = true;
    // Without a display the thread was never started and there is nothing to join.
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }

  bool ok() const { return display_ != nullptr; }
  unsigned long window() const { return window_; }

  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::string selected() {
    std::lock_guard lock(mutex_);
    auto [from, to] = std::minmax(caret_, anchor_);
    return text_.substr(from, to - from);
  }
  int pastes() { return pastes_.load(); }

  // Waits (bounded) until `done` holds.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return test::eventually(done, limit, std::chrono::milliseconds(5));
  }

 private:
  void loop() {
    Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    Atom property = XInternAtom(display_, "_TEST_PASTE", False);
    while (!stop_) {
      // Events may already sit in Xlib's queue, where poll on the socket would not see them, so
      // the queue is emptied first. XPending also sends out buffered requests.
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == KeyPress) {
          char buffer[16] = {};
          KeySym sym = NoSymbol;
          int n = XLookupString(&event.xkey, buffer, sizeof buffer, &sym, nullptr);
          bool ctrl = event.xkey.state & ControlMask;
          bool shift = event.xkey.state & ShiftMask;
          std::lock_guard lock(mutex_);
          if (ctrl && (sym == XK_v || sym == XK_V)) {
            // This only asks; the text comes later in a SelectionNotify event.
            XConvertSelection(display_, clipboard, utf8, property, window_, event.xkey.time);
          } else if (sym == XK_Left) {
            if (caret_ > 0) --caret_;
            // Without Shift the anchor follows the caret, which drops the selection.
            if (!shift) anchor_ = caret_;
          } else if (!ctrl && n > 0 && static_cast<unsigned char>(buffer[0]) >= 0x20) {
            insert(std::string(buffer, n));
          }
        } else if (event.type == SelectionNotify && event.xselection.property != None) {
          Atom type;
          int format;
          unsigned long items, after;
          unsigned char* data = nullptr;
          // The True deletes the property once it is read in full, leaving it free for the next
          // paste.
          XGetWindowProperty(display_, window_, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items,
                             &after, &data);
          if (data) {
            std::lock_guard lock(mutex_);
            insert(std::string(reinterpret_cast<char*>(data), items));
            XFree(data);
          }
          // Counted after the insert, so a test that sees the count rise can already read the new
          // text.
          ++pastes_;
        }
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      // The 10 ms limit lets the loop notice stop_ when no events come.
      poll(&fd, 1, 10);
    }
  }

  void insert(const std::string& s) {
    auto [from, to] = std::minmax(caret_, anchor_);
    text_.replace(from, to - from, s);
    // from and to are references to caret_ and anchor_, so the sum is formed before either
    // changes. With "abcd", caret 1 and anchor 3, inserting "X" gives "aXd" and sets both to 2.
    caret_ = anchor_ = from + s.size();
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> pastes_{0};
  std::mutex mutex_;
  std::string text_;
  // Byte offsets into text_, equal when nothing is selected; either may be the smaller.
  std::size_t caret_ = 0, anchor_ = 0;
};

}  // namespace fenlo::testing
