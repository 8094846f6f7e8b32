#include "desktop/gtk/tray.hpp"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "desktop/gtk/app.hpp"
#include "desktop/gtk/main_loop.hpp"

namespace fenlo::desktop::gtk {

template <typename F>
Result<void> GtkTray::update(std::string_view what, F&& body) {
  // From another thread the update is queued, in call order, and not waited for: a runtime
  // thread (the dictation's tray state, the recording timer's tooltip) never stalls on the main
  // loop. A failure there is logged.
  return app_.run_or_queue(fmt::format("[tray] {}", what), std::forward<F>(body));
}

Result<void> GtkTray::create(TrayConfig config) {
  return update("create", [this, config = std::move(config)]() mutable -> Result<void> {
    if (indicator_) return fail("The tray already exists");
    indicator_ = app_indicator_new(config.id.c_str(), config.icon_path.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return fail("Could not create the tray icon");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_title(indicator_, config.tooltip.c_str());
    on_menu_ = std::move(config.on_menu);
    secondary_activate_item_ = std::move(config.secondary_activate_item);
    install_menu(config.menu);
    created_ = true;
    return {};
  });
}

Result<void> GtkTray::set_menu(std::vector<MenuItem> menu) {
  return update("menu", [this, menu = std::move(menu)]() -> Result<void> {
    if (!indicator_) return fail("The tray does not exist");
    install_menu(menu);
    return {};
  });
}

Result<void> GtkTray::set_tooltip(std::string tooltip) {
  return update("tooltip", [this, tooltip = std::move(tooltip)]() -> Result<void> {
    if (!indicator_) return fail("The tray does not exist");
    app_indicator_set_title(indicator_, tooltip.c_str());
    return {};
  });
}

Result<void> GtkTray::set_icon(std::string icon_path) {
  return update("icon", [this, icon_path = std::move(icon_path)]() -> Result<void> {
    if (!indicator_) return fail("The tray does not exist");
    app_indicator_set_icon_full(indicator_, icon_path.c_str(), "");
    return {};
  });
}

Result<void> GtkTray::set_item_text(std::string_view id, std::string text) {
  return update("item text", [this, id = std::string(id), text = std::move(text)]() -> Result<void> {
    if (!indicator_) return fail("The tray does not exist");
    auto it = items_.find(id);
    if (it == items_.end()) return fail("The tray menu has no such item");
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    return {};
  });
}

bool GtkTray::exists() { return created_.load(); }

void GtkTray::install_menu(const std::vector<MenuItem>& items) {
  // The indicator checks its middle-click item against its menu whenever the menu changes. Still
  // pointing at an item of the old menu while that menu lives on (anything else holding it), it
  // climbed from the item to the old menu, which is attached to nothing, and on into nothing:
  // GTK logged "gtk_widget_get_parent: assertion 'GTK_IS_WIDGET (widget)' failed" on each rebuild
  // (the recording's start, the next meeting's line). The item is let go first.
  app_indicator_set_secondary_activate_target(indicator_, nullptr);
  items_.clear();
  GtkWidget* menu = build_menu(items);
  // The indicator holds the new menu and lets the old one (and its items) go.
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  auto target = items_.find(secondary_activate_item_);
  app_indicator_set_secondary_activate_target(indicator_, target == items_.end() ? nullptr : target->second);
}

GtkWidget* GtkTray::build_menu(const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_item(item));
  gtk_widget_show_all(menu);
  return menu;
}

GtkWidget* GtkTray::build_item(const MenuItem& item) {
  if (item.separator) return gtk_separator_menu_item_new();
  GtkWidget* widget = nullptr;
  if (item.checkable) {
    widget = gtk_check_menu_item_new_with_label(item.label.c_str());
    // Before the handler is connected: setting the state activates the item.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
  } else if (!item.icon_path.empty()) {
    // The indicator's exported menu carries the image of an image item only.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    widget = gtk_image_menu_item_new_with_label(item.label.c_str());
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget), gtk_image_new_from_file(item.icon_path.c_str()));
    gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  } else {
    widget = gtk_menu_item_new_with_label(item.label.c_str());
  }
  gtk_widget_set_sensitive(widget, item.enabled);
  if (!item.submenu.empty()) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.submenu));
  } else {
    items_[item.id] = widget;
    g_object_set_data_full(G_OBJECT(widget), "fenlo-menu-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
  }
  return widget;
}

void GtkTray::on_activate(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "fenlo-menu-id"));
  if (id && tray->on_menu_) tray->on_menu_(id);
}

}  // namespace fenlo::desktop::gtk
