// A window of the GTK backend: a GtkWindow holding one WebKitWebView. The public operations (the
// layer's Window) hop to the main thread; everything here runs there.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "desktop/desktop.hpp"

namespace fenlo::desktop::gtk {

class GtkApp;

// The window label a webview carries, so scheme requests know which window asked.
inline constexpr const char* kLabelKey = "fenlo-window-label";

// A monitor's work area in physical pixels (GDK reports application pixels).
Monitor monitor_info(GdkMonitor* monitor);
// The monitor's whole rectangle and work area.
MonitorInfo monitor_listing(GdkMonitor* monitor);

class GtkWin final : public Window {
 public:
  // From any thread: the widgets are built later, by ensure_built.
  GtkWin(GtkApp& app, WindowConfig config, std::string launch_key, bool developer_tools, bool automation);

  // Main thread only, like everything below. Builds the widgets unless they are built already;
  // every operation calls it first, so one reaching a window registered from another thread ahead
  // of its queued build finds it built.
  void ensure_built();
  WebKitWebView* view() const { return view_; }
  std::string current_url() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
  }
  void deliver_event(const std::string& script) {
    if (alive() && is_app_origin(current_url())) {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

 protected:
  Result<void> show_impl() override;
  Result<void> hide_impl() override;
  Result<void> minimize_impl() override;
  Result<void> unminimize_impl() override;
  Result<void> set_focus_impl() override;
  Result<void> eval_impl(const std::string& script) override;
  Result<void> navigate_impl(const std::string& url) override;
  Result<void> set_position_impl(Position logical) override;
  Result<void> set_size_impl(Size logical) override;
  Result<Position> position_impl() override;
  Result<Size> size_impl() override;
  Result<Size> outer_size_impl() override;
  Result<bool> is_visible_impl() override;
  Result<bool> is_minimized_impl() override;
  Result<std::string> url_impl() override;
  Result<void> grant_microphone_impl(bool granted) override;
  Result<void> set_background_color_impl(const std::string& color) override;
  Result<void> set_theme_impl(const std::optional<std::string>& theme) override;
  Result<void> start_dragging_impl() override;
  Result<void> destroy_impl() override;
  Result<std::uint64_t> native_handle_impl() override;
  Result<std::optional<MonitorInfo>> current_monitor_impl() override;
  Result<double> scale_factor_impl() override;

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  // The window system moved, resized, mapped or unmapped the window, or the page's address changed.
  static void on_changed(gpointer self);
  void build();
  // Main thread, a window the user cannot resize: makes `width` x `height` its inner size.
  void fix_inner_size(double width, double height);
  // The size asked is confirmed or given up on: size() reads the window again, and a move held
  // back behind it is carried out.
  void settle_size();
  // Asks the X server (or the window manager) for the inner size `width` x `height` now, not at
  // GTK's next layout; a window the user cannot resize gets that size as its only one in the hints.
  void ask_window_system(int width, int height);

  GtkApp& app_;
  // Until the widgets are built.
  std::optional<WindowConfig> pending_;
  std::string launch_key_;
  bool developer_tools_ = false;
  bool automation_ = false;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool resizable_ = true;
  // A size set on the shown window that the window system has not confirmed yet, and the timer
  // that gives up on it.
  std::optional<Size> asked_size_;
  guint size_timer_ = 0;
  // A move asked while that size was unconfirmed.
  std::optional<Position> held_move_;
  // The inner size of a window the user cannot resize, and whether a configure notice that gave it
  // another since the last size asked has been answered by asking it again (once, so a window
  // manager that bounds it is not asked forever).
  std::optional<std::pair<int, int>> fixed_size_;
  bool fixed_again_ = false;
  std::atomic<bool> minimized_{false};
  std::atomic<bool> microphone_{false};
};

}  // namespace fenlo::desktop::gtk
