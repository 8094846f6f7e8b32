// The tray icon and its menu, through the AppIndicator service of the desktop.
#pragma once

#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <string>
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

 private:
  GtkWidget* build_menu(const std::vector<MenuItem>& items);
  static void on_activate(GtkMenuItem* item, gpointer self);

  GtkApp& app_;
  AppIndicator* indicator_ = nullptr;
  std::function<void(const std::string&)> on_menu_;
};

}  // namespace fenlo::desktop::gtk
