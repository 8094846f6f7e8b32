// A client with one top-level window that carries an owner pid and a `_NET_WM_ICON` (a 16 × 16
// image, then a known 64 × 64 pattern), as an application on the desktop would. Prints "ready"
// once the server has the window, then waits to be ended.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
  XStoreName(d, w, "Icon window");
  long pid = getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  std::vector<long> icon{16, 16};
  icon.insert(icon.end(), 16 * 16, 0xFF0000FFl);
  icon.push_back(64);
  icon.push_back(64);
  for (long i = 0; i < 64 * 64; ++i) {
    icon.push_back(((1 + i % 255) << 24) | ((i * 3 & 0xFF) << 16) | ((i * 5 & 0xFF) << 8) | (i * 7 & 0xFF));
  }
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(icon.data()), static_cast<int>(icon.size()));
  XMapWindow(d, w);
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);
  while (true) pause();
}
