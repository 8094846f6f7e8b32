#include "platform/linux/x11_window_list.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/text.hpp"

namespace fenlo::platform::linux {
namespace {

// Longest title read, in bytes (Windows reads at most a few hundred units as well).
constexpr std::uint32_t kMaxTitleBytes = 4096;

// A reply the caller owns; errors (a window gone meanwhile) come back as no reply.
template <typename Reply>
struct Owned {
  Reply* reply = nullptr;
  explicit Owned(Reply* r) : reply(r) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : reply(std::exchange(other.reply, nullptr)) {}
  ~Owned() { std::free(reply); }
  Reply* operator->() const { return reply; }
  explicit operator bool() const { return reply != nullptr; }
};

Owned<xcb_get_property_reply_t> property_reply(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  xcb_generic_error_t* error = nullptr;
  auto* reply = xcb_get_property_reply(c, cookie, &error);
  std::free(error);
  return Owned<xcb_get_property_reply_t>(reply);
}

xcb_get_property_cookie_t ask_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
                                       std::uint32_t max_items) {
  return xcb_get_property(c, 0, w, property, type, 0, max_items);
}

// The values of a format-32 property of `type`; none when absent or of another kind.
std::vector<unsigned long> long_values(xcb_connection_t* c, xcb_get_property_cookie_t cookie, xcb_atom_t type) {
  std::vector<unsigned long> values;
  auto reply = property_reply(c, cookie);
  if (reply && reply->type == type && reply->format == 32) {
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.reply));
    values.assign(data, data + xcb_get_property_value_length(reply.reply) / 4);
  }
  return values;
}

std::string text_value(xcb_connection_t* c, xcb_get_property_cookie_t cookie, xcb_atom_t type) {
  auto reply = property_reply(c, cookie);
  if (!reply || reply->type != type || reply->format != 8) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.reply)),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply.reply)));
}

bool contains(const std::vector<unsigned long>& values, unsigned long v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

}  // namespace

Result<std::unique_ptr<X11WindowList>> X11WindowList::open(const std::string& display_name) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return fail("cannot open the X display");
  }
  std::unique_ptr<X11WindowList> list(new X11WindowList());
  list->connection_ = c;
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return fail("the X display has no such screen");
  list->root_ = screens.data->root;

  // All names asked for at once, then the answers read: one round trip.
  struct Name {
    const char* text;
    std::uint32_t X11WindowList::*atom;
  };
  const Name names[] = {
      {"_NET_CLIENT_LIST_STACKING", &X11WindowList::client_list_stacking_},
      {"_NET_CLIENT_LIST", &X11WindowList::client_list_},
      {"_NET_WM_NAME", &X11WindowList::wm_name_},
      {"_NET_WM_PID", &X11WindowList::wm_pid_},
      {"UTF8_STRING", &X11WindowList::utf8_},
      {"_NET_WM_STATE", &X11WindowList::wm_state_},
      {"_NET_WM_STATE_HIDDEN", &X11WindowList::state_hidden_},
      {"_NET_WM_STATE_SKIP_TASKBAR", &X11WindowList::state_skip_taskbar_},
      {"_NET_WM_WINDOW_TYPE", &X11WindowList::window_type_},
      {"_NET_WM_WINDOW_TYPE_NORMAL", &X11WindowList::type_normal_},
      {"_NET_WM_WINDOW_TYPE_DIALOG", &X11WindowList::type_dialog_},
      {"_NET_WM_DESKTOP", &X11WindowList::wm_desktop_},
      {"_NET_CURRENT_DESKTOP", &X11WindowList::current_desktop_},
  };
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const auto& name : names) {
    cookies.push_back(xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name.text)), name.text));
  }
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_intern_atom_reply(c, cookies[i], &error);
    std::free(error);
    if (!reply) return fail("the X display does not answer");
    (*list).*(names[i].atom) = reply->atom;
    std::free(reply);
  }
  return list;
}

X11WindowList::~X11WindowList() {
  if (connection_) xcb_disconnect(connection_);
}

// Every request of a step is sent before any answer is read, so a cycle costs three round trips
// to the X server however many windows there are (it cost seven per window, every detector cycle).
std::vector<RawWindow> X11WindowList::raw_windows() {
  std::lock_guard lock(mutex_);
  xcb_connection_t* c = connection_;
  if (xcb_connection_has_error(c)) return {};

  const auto stacking = ask_property(c, root_, client_list_stacking_, XCB_ATOM_WINDOW, 1 << 16);
  const auto plain = ask_property(c, root_, client_list_, XCB_ATOM_WINDOW, 1 << 16);
  const auto desktop_now = ask_property(c, root_, current_desktop_, XCB_ATOM_CARDINAL, 1);
  const auto tree = xcb_query_tree(c, root_);
  auto clients = long_values(c, stacking, XCB_ATOM_WINDOW);
  auto listed = long_values(c, plain, XCB_ATOM_WINDOW);
  const auto current = long_values(c, desktop_now, XCB_ATOM_CARDINAL);
  if (clients.empty()) clients = std::move(listed);
  // Without a window manager there is no client list: the root's children are the top-level
  // windows, in the same bottom-to-top stacking order.
  const bool managed = !clients.empty();
  {
    xcb_generic_error_t* error = nullptr;
    auto* children = xcb_query_tree_reply(c, tree, &error);
    std::free(error);
    if (children && !managed) {
      const auto* ids = xcb_query_tree_children(children);
      clients.assign(ids, ids + xcb_query_tree_children_length(children));
    }
    std::free(children);
  }
  // Both lists run bottom to top; the system order is topmost first.
  std::reverse(clients.begin(), clients.end());

  std::vector<xcb_get_window_attributes_cookie_t> attribute_cookies;
  attribute_cookies.reserve(clients.size());
  for (unsigned long id : clients) attribute_cookies.push_back(xcb_get_window_attributes(c, static_cast<xcb_window_t>(id)));

  struct Pending {
    RawWindow raw;
    bool read = false;
    bool override_redirect = false;
    bool viewable = false;
    xcb_get_property_cookie_t pid{}, name{}, legacy_name{}, state{}, types{}, desktop{};
  };
  std::vector<Pending> pending;
  pending.reserve(clients.size());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    xcb_generic_error_t* error = nullptr;
    auto* attributes = xcb_get_window_attributes_reply(c, attribute_cookies[i], &error);
    std::free(error);
    if (!attributes) continue;  // gone meanwhile
    Pending p;
    p.raw.handle = clients[i];
    p.override_redirect = attributes->override_redirect != 0;
    p.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    // Without a window manager every unmapped top-level of every client is listed (GTK alone
    // keeps several per process); nobody can see them, so their properties are not read.
    p.read = managed || p.viewable;
    if (p.read) {
      const auto w = static_cast<xcb_window_t>(clients[i]);
      p.pid = ask_property(c, w, wm_pid_, XCB_ATOM_CARDINAL, 1);
      p.name = ask_property(c, w, wm_name_, utf8_, kMaxTitleBytes / 4);
      p.legacy_name = ask_property(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, kMaxTitleBytes / 4);
      p.state = ask_property(c, w, wm_state_, XCB_ATOM_ATOM, 64);
      p.types = ask_property(c, w, window_type_, XCB_ATOM_ATOM, 16);
      p.desktop = ask_property(c, w, wm_desktop_, XCB_ATOM_CARDINAL, 1);
    }
    pending.push_back(std::move(p));
  }

  std::vector<RawWindow> windows;
  windows.reserve(pending.size());
  for (auto& p : pending) {
    RawWindow& raw = p.raw;
    if (!p.read) {
      raw.visible = false;
      windows.push_back(std::move(raw));
      continue;
    }
    if (auto pid = long_values(c, p.pid, XCB_ATOM_CARDINAL); !pid.empty()) raw.pid = static_cast<std::uint32_t>(pid[0]);
    raw.title = text_value(c, p.name, utf8_);
    // Latin-1 legacy titles; good enough for classification of ASCII names.
    auto legacy = text_value(c, p.legacy_name, XCB_ATOM_STRING);
    if (raw.title.empty()) raw.title = std::move(legacy);
    const auto state = long_values(c, p.state, XCB_ATOM_ATOM);
    const auto types = long_values(c, p.types, XCB_ATOM_ATOM);
    const auto desktop = long_values(c, p.desktop, XCB_ATOM_CARDINAL);
    const bool hidden = contains(state, state_hidden_);
    // A managed window is shown unless minimised; an unmanaged one only while mapped.
    raw.visible = managed ? true : p.viewable;
    raw.tool_window = p.override_redirect || contains(state, state_skip_taskbar_) ||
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

}  // namespace fenlo::platform::linux
