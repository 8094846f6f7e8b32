// The tray icon and its menu, through the AppIndicator service of the desktop. An indicator shows
// its title where other systems show a tooltip, and reports no click on the icon: its secondary
// activation chooses a menu item instead.
#pragma once

#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.hpp"

namespace fenlo::desktop::gtk {

class GtkApp;

class GtkTray final : public Tray {
 public:
  explicit GtkTray(GtkApp& app) : app_(app) {}
  ~GtkTray() override {
    if (indicator_) g_object_unref(indicator_);
  }
  Result<void> create(TrayConfig config) override;
  Result<void> set_menu(std::vector<MenuItem> menu) override;
  Result<void> set_tooltip(std::string tooltip) override;
  Result<void> set_icon(std::string icon_path) override;
  Result<void> set_item_text(std::string_view id, std::string text) override;
  bool exists() override;

 private:
  // Runs `body` at once on the main thread; from another thread queues it and answers at once.
  template <typename F>
  Result<void> update(std::string_view what, F&& body);
  // Main thread only, like every member below.
  void install_menu(const std::vector<MenuItem>& items);
  GtkWidget* build_menu(const std::vector<MenuItem>& items);
  GtkWidget* build_item(const MenuItem& item);
  static void on_activate(GtkMenuItem* item, gpointer self);

  GtkApp& app_;
  // Set on the main thread once the indicator exists; read from any thread.
  std::atomic<bool> created_{false};
  AppIndicator* indicator_ = nullptr;
  std::function<void(const std::string&)> on_menu_;
  std::string secondary_activate_item_;
  // The items of the installed menu by id; owned by that menu.
  std::map<std::string, GtkWidget*, std::less<>> items_;
};

}  // namespace fenlo::desktop::gtk
