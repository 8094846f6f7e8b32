// Global shortcuts as passive key grabs on the X11 root window; the grabbed keys arrive through a
// GDK event filter on the main thread.
#pragma once

#include <gdk/gdk.h>

#include <map>
#include <string>
#include <string_view>

#include "desktop/desktop.hpp"

namespace fenlo::desktop::gtk {

class GtkApp;

class X11Shortcuts final : public GlobalShortcuts {
 public:
  explicit X11Shortcuts(GtkApp& app, ShortcutHandler handler) : app_(app), handler_(std::move(handler)) {}
  ~X11Shortcuts() override;
  Result<void> register_shortcut(std::string_view accelerator) override;
  Result<void> unregister_shortcut(std::string_view accelerator) override;
  void unregister_all() override;

 private:
  struct Grab {
    std::string accelerator;  // as the caller wrote it
    unsigned keycode;
    unsigned modifiers;
  };
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self);
  Result<Grab> resolve(std::string_view accelerator);
  void ungrab(const Grab& grab);

  GtkApp& app_;
  ShortcutHandler handler_;
  std::map<std::string, Grab> grabs_;  // by canonical form
  bool filter_installed_ = false;
};

}  // namespace fenlo::desktop::gtk
