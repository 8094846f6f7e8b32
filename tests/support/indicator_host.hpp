// The desktop's side of the GTK backend's indicator on a session bus, as a tray host sees it: the
// menu read with the dbusmenu `GetLayout` call, items clicked with `Event`, the title read as a
// property; and whether a top-level window is mapped on the X display.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

namespace fenlo::test {

inline constexpr const char* kItemPath = "/org/ayatana/NotificationItem/main_tray";
inline constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/main_tray/Menu";

struct MenuEntry {
  std::int32_t id;
  std::string label;  // "---" for a separator
  std::vector<MenuEntry> children;
};

inline MenuEntry read_entry(GVariant* node) {
  MenuEntry entry;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &entry.id, &props, &children);
  const char* type = nullptr;
  const char* label = nullptr;
  if (g_variant_lookup(props, "type", "&s", &type) && std::string_view(type) == "separator") {
    entry.label = "---";
  } else if (g_variant_lookup(props, "label", "&s", &label)) {
    entry.label = label;
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    GVariant* inner = g_variant_get_variant(child);
    entry.children.push_back(read_entry(inner));
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return entry;
}

// The bus side of the test: a connection of its own, calls made from a worker thread while the
// main loop serves the indicator.
class TrayHost {
 public:
  explicit TrayHost(const std::string& address) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~TrayHost() {
    if (connection_) g_object_unref(connection_);
  }

  // The bus name that serves the indicator's object, waiting (bounded) for it to appear.
  std::optional<std::string> find_owner() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                             nullptr);
      if (names) {
        GVariantIter* iter = nullptr;
        const char* name = nullptr;
        g_variant_get(names, "(as)", &iter);
        std::optional<std::string> found;
        while (g_variant_iter_next(iter, "&s", &name)) {
          std::string n = name;
          if (n.starts_with(":") && n != g_dbus_connection_get_unique_name(connection_) && title_of(n)) found = n;
        }
        g_variant_iter_free(iter);
        g_variant_unref(names);
        if (found) return found;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  std::optional<std::string> title_of(const std::string& owner) {
    GVariant* reply = call(owner, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"));
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string title = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return title;
  }

  std::optional<MenuEntry> layout(const std::string& owner) {
    GVariant* reply = call(owner, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return std::nullopt;
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    auto entry = read_entry(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entry;
  }

  bool click(const std::string& owner, std::int32_t id) {
    GVariant* reply = call(owner, kMenuPath, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

 private:
  GVariant* call(const std::string& owner, const char* path, const char* interface, const char* method,
                 GVariant* args) {
    if (!connection_) return nullptr;
    return g_dbus_connection_call_sync(connection_, owner.c_str(), path, interface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  GDBusConnection* connection_ = nullptr;
};

inline std::vector<std::string> labels(const MenuEntry& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu.children) {
    out.push_back(item.label);
    for (const auto& inner : item.children) out.push_back("  " + inner.label);
  }
  return out;
}

inline std::optional<std::int32_t> id_of(const MenuEntry& menu, std::string_view label) {
  for (const auto& item : menu.children) {
    if (item.label == label) return item.id;
  }
  return std::nullopt;
}

// The mapped top-level window named `name`, if any (no window manager runs, so the program's
// windows are children of the root). A window listed may be gone by the time its name is read (a
// dialog closing): that BadWindow is passed over instead of ending the test in Xlib's handler.
inline std::optional<::Window> find_viewable_window(Display* x, const char* name) {
  auto* previous = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  std::optional<::Window> found;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) {
      char* window_name = nullptr;
      if (XFetchName(x, children[i], &window_name) && window_name) {
        XWindowAttributes attributes;
        if (std::string_view(window_name) == name && XGetWindowAttributes(x, children[i], &attributes) &&
            attributes.map_state == IsViewable) {
          found = children[i];
        }
        XFree(window_name);
      }
    }
    if (children) XFree(children);
  }
  XSync(x, False);
  XSetErrorHandler(previous);
  return found;
}

inline bool window_viewable(Display* x, const char* name) { return find_viewable_window(x, name).has_value(); }

}  // namespace fenlo::test
