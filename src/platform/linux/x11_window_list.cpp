#include "platform/linux/x11_window_list.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/linux/x11_errors.hpp"
#include "platform/text.hpp"

namespace fenlo::platform::linux_x11 {
namespace {

// Longest title read, in bytes (Windows reads at most a few hundred units as well).
constexpr long kMaxTitleBytes = 4096;

std::vector<unsigned long> long_property(Display* d, Window w, Atom property, Atom type, long max_items) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(d, w, property, 0, max_items, False, type, &actual, &format, &items, &after, &data) ==
          Success &&
      data) {
    if (actual == type && format == 32) {
      // Format-32 properties come back as longs, whatever their width on the wire.
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.assign(longs, longs + items);
    }
    XFree(data);
  }
  return values;
}

std::string utf8_title(Display* d, Window w, Atom wm_name, Atom utf8) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, wm_name, 0, kMaxTitleBytes / 4, False, utf8, &actual, &format, &items, &after, &data) ==
          Success &&
      data) {
    if (actual == utf8 && format == 8) title.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
  }
  if (!title.empty()) return title;
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;  // Latin-1 legacy titles; good enough for classification of ASCII names
    XFree(name);
  }
  return title;
}

bool contains(const std::vector<unsigned long>& values, unsigned long v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

}  // namespace

Result<std::unique_ptr<X11WindowList>> X11WindowList::open(const std::string& display_name) {
  Display* display = open_quiet_display(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return fail("cannot open the X display");
  std::unique_ptr<X11WindowList> list(new X11WindowList());
  list->display_ = display;
  auto atom = [display](const char* name) { return XInternAtom(display, name, False); };
  list->client_list_stacking_ = atom("_NET_CLIENT_LIST_STACKING");
  list->client_list_ = atom("_NET_CLIENT_LIST");
  list->wm_name_ = atom("_NET_WM_NAME");
  list->wm_pid_ = atom("_NET_WM_PID");
  list->utf8_ = atom("UTF8_STRING");
  list->wm_state_ = atom("_NET_WM_STATE");
  list->state_hidden_ = atom("_NET_WM_STATE_HIDDEN");
  list->state_skip_taskbar_ = atom("_NET_WM_STATE_SKIP_TASKBAR");
  list->window_type_ = atom("_NET_WM_WINDOW_TYPE");
  list->type_normal_ = atom("_NET_WM_WINDOW_TYPE_NORMAL");
  list->type_dialog_ = atom("_NET_WM_WINDOW_TYPE_DIALOG");
  list->wm_desktop_ = atom("_NET_WM_DESKTOP");
  list->current_desktop_ = atom("_NET_CURRENT_DESKTOP");
  return list;
}

X11WindowList::~X11WindowList() {
  if (display_) close_quiet_display(display_);
}

std::vector<RawWindow> X11WindowList::raw_windows() {
  std::lock_guard lock(mutex_);
  Display* d = display_;
  const Window root = DefaultRootWindow(d);
  auto clients = long_property(d, root, client_list_stacking_, XA_WINDOW, 1 << 16);
  if (clients.empty()) clients = long_property(d, root, client_list_, XA_WINDOW, 1 << 16);
  // Without a window manager there is no client list: the root's children are the top-level
  // windows, in the same bottom-to-top stacking order.
  const bool managed = !clients.empty();
  if (!managed) {
    Window root_return = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, root, &root_return, &parent, &children, &count) && children) {
      clients.assign(children, children + count);
      XFree(children);
    }
  }
  // Both lists run bottom to top; the system order is topmost first.
  std::reverse(clients.begin(), clients.end());
  const auto current = long_property(d, root, current_desktop_, XA_CARDINAL, 1);

  std::vector<RawWindow> windows;
  windows.reserve(clients.size());
  for (unsigned long id : clients) {
    const Window w = id;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, w, &attributes)) continue;  // gone meanwhile
    RawWindow raw;
    raw.handle = id;
    if (!managed && attributes.map_state != IsViewable) {
      // Without a window manager every unmapped top-level of every client is listed (GTK alone
      // keeps several per process); nobody can see them, so their properties are not read: five
      // round trips each, every detector cycle.
      raw.visible = false;
      windows.push_back(std::move(raw));
      continue;
    }
    if (auto pid = long_property(d, w, wm_pid_, XA_CARDINAL, 1); !pid.empty()) raw.pid = static_cast<std::uint32_t>(pid[0]);
    raw.title = utf8_title(d, w, wm_name_, utf8_);
    const auto state = long_property(d, w, wm_state_, XA_ATOM, 64);
    const auto types = long_property(d, w, window_type_, XA_ATOM, 16);
    const auto desktop = long_property(d, w, wm_desktop_, XA_CARDINAL, 1);
    const bool hidden = contains(state, state_hidden_);
    // A managed window is shown unless minimised; an unmanaged one only while mapped.
    raw.visible = managed ? true : attributes.map_state == IsViewable;
    raw.tool_window = attributes.override_redirect || contains(state, state_skip_taskbar_) ||
                      (!types.empty() && !contains(types, type_normal_) && !contains(types, type_dialog_));
    const bool other_desktop = !desktop.empty() && !current.empty() && desktop[0] != 0xFFFFFFFFul &&
                               desktop[0] != current[0];
    raw.cloaked = hidden || other_desktop;
    windows.push_back(std::move(raw));
  }
  return windows;
}

std::optional<ExecutableStem> posix_application_stem(std::string_view path) {
  const std::string text(path);
  struct stat st {};
  if (text.empty() || ::stat(text.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return std::nullopt;
  std::string name = std::filesystem::path(text).filename().string();
  if (name.empty()) return std::nullopt;
  return ExecutableStem{unicode_lowercase(name), name};
}

std::optional<ExecutableStem> X11WindowList::application_stem(std::string_view path) {
  return posix_application_stem(path);
}

std::optional<std::string> X11WindowList::own_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path.string();
}

}  // namespace fenlo::platform::linux_x11
