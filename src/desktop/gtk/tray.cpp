#include "desktop/gtk/tray.hpp"

#include <gtk/gtk.h>

#include "desktop/gtk/app.hpp"

namespace fenlo::desktop::gtk {

Result<void> GtkTray::create(TrayConfig config) {
  return app_.call_on_main<void>([this, config = std::move(config)]() mutable -> Result<void> {
    if (indicator_) return fail("The tray already exists");
    indicator_ = app_indicator_new(config.id.c_str(), config.icon_path.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return fail("Could not create the tray icon");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_title(indicator_, config.tooltip.c_str());
    on_menu_ = std::move(config.on_menu);
    app_indicator_set_menu(indicator_, GTK_MENU(build_menu(config.menu)));
    return {};
  });
}

Result<void> GtkTray::set_menu(std::vector<MenuItem> menu) {
  return app_.call_on_main<void>([this, menu = std::move(menu)]() -> Result<void> {
    if (!indicator_) return fail("The tray does not exist");
    app_indicator_set_menu(indicator_, GTK_MENU(build_menu(menu)));
    return {};
  });
}

Result<void> GtkTray::set_tooltip(std::string tooltip) {
  return app_.call_on_main<void>([this, tooltip = std::move(tooltip)]() -> Result<void> {
    if (!indicator_) return fail("The tray does not exist");
    app_indicator_set_title(indicator_, tooltip.c_str());
    return {};
  });
}

Result<void> GtkTray::set_icon(std::string icon_path) {
  return app_.call_on_main<void>([this, icon_path = std::move(icon_path)]() -> Result<void> {
    if (!indicator_) return fail("The tray does not exist");
    app_indicator_set_icon_full(indicator_, icon_path.c_str(), "");
    return {};
  });
}

GtkWidget* GtkTray::build_menu(const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    if (!item.submenu.empty()) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.submenu));
    } else if (!item.separator) {
      g_object_set_data_full(G_OBJECT(widget), "fenlo-menu-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return menu;
}

void GtkTray::on_activate(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "fenlo-menu-id"));
  if (id && tray->on_menu_) tray->on_menu_(id);
}


}  // namespace fenlo::desktop::gtk
