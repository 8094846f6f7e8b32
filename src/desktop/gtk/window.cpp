#include "desktop/gtk/window.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log.hpp"
#include "desktop/bridge.hpp"
#include "desktop/gtk/app.hpp"
#include "desktop/gtk/main_loop.hpp"
#include "desktop/gtk/navigation_policy.hpp"

namespace fenlo::desktop::gtk {

namespace {

constexpr const char* kMessageHandler = "fenlo";
// How long a size asked of a shown window is taken as its size, and a move after it held back, at
// most: until the window system confirms the size or gives another.
constexpr guint kSizeConfirmLimitMs = 250;

}  // namespace

Monitor monitor_info(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const double scale = gdk_monitor_get_scale_factor(monitor);
  return {area.x * scale, area.y * scale, area.width * scale, area.height * scale, scale};
}

MonitorInfo monitor_listing(GdkMonitor* monitor) {
  GdkRectangle whole{};
  gdk_monitor_get_geometry(monitor, &whole);
  const double scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return {model ? model : "",
          {whole.x * scale, whole.y * scale, whole.width * scale, whole.height * scale, scale},
          monitor_info(monitor)};
}

GtkWin::GtkWin(GtkApp& app, WindowConfig config, std::string launch_key, bool developer_tools, bool automation)
    : Window(app, config.label),
      app_(app),
      launch_key_(std::move(launch_key)),
      developer_tools_(developer_tools),
      automation_(automation) {
  seed_mirror({.visible = config.visible,
               .minimized = false,
               .position = {config.x.value_or(0), config.y.value_or(0)},
               .size = {config.width, config.height},
               .url = resolve_page_url(config.url),
               .native_handle = std::nullopt,
               .monitor = std::nullopt,
               .scale_factor = 1});
  pending_ = std::move(config);
}

void GtkWin::ensure_built() {
  if (!pending_) return;
  build();
  pending_.reset();
  refresh_mirror();
}

void GtkWin::on_changed(gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (w->alive() && !w->pending_) w->refresh_mirror();
}

void GtkWin::build() {
  const WindowConfig& config = *pending_;
  const bool automation = automation_;
  const bool developer_tools = developer_tools_;
  const std::string& launch_key = launch_key_;
  WebKitWebContext* context = app_.web_context();
  WebKitWebView* related = app_.shared_view(*this);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
  resizable_ = config.resizable;
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(config.width), static_cast<int>(config.height));
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window_), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), config.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window_), config.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), config.skip_taskbar);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), config.focus && config.focusable);
  // Sets the X input hint (WM_HINTS input false), so neither a click nor the window manager gives
  // it focus, not only its first showing.
  gtk_window_set_accept_focus(GTK_WINDOW(window_), config.focusable);
  if (config.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  if (config.x && config.y) gtk_window_move(GTK_WINDOW(window_), static_cast<int>(*config.x), static_cast<int>(*config.y));

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const char* allow[] = {"app://localhost/*", nullptr};
  std::string bootstrap =
      bridge_bootstrap_script(launch_key, label(), "window.webkit.messageHandlers.fenlo.postMessage(text)");
  WebKitUserScript* script =
      webkit_user_script_new(bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, nullptr);

  // The pages draw without the GPU: with accelerated compositing the web process runs a GL
  // renderer and a compositor (software GL where there is no GPU, some 100 MB) that keep working
  // while the app sits idle. The policy is given when the view is made: set later, on
  // views that already show their pages in the shared web process, it left windows hanging.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "enable-media-stream", TRUE,
      "enable-developer-extras", developer_tools, "javascript-can-open-windows-automatically", FALSE, nullptr);
  // A related view takes its context from the view it shares a web process with.
  view_ = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                                 "user-content-manager", ucm, "is-controlled-by-automation",
                                                 automation, nullptr))
                  : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                                 "user-content-manager", ucm, "is-controlled-by-automation",
                                                 automation, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  if (automation) {
    // The driver closes the view when its session ends: the program ends with it.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
      static_cast<GtkWin*>(self)->app_.exit(0);
    }), this);
  }
  g_object_set_data_full(G_OBJECT(view_), kLabelKey, g_strdup(label().c_str()), g_free);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  } else if (config.background_color) {
    GdkRGBA color;
    if (gdk_rgba_parse(&color, config.background_color->c_str())) webkit_web_view_set_background_color(view_, &color);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  if (!resizable_) fix_inner_size(config.width, config.height);

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  // What other threads read of the window follows the window system's own changes.
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect_swapped(window_, "map", G_CALLBACK(on_changed), this);
  g_signal_connect_swapped(window_, "unmap", G_CALLBACK(on_changed), this);
  g_signal_connect_swapped(window_, "realize", G_CALLBACK(on_changed), this);
  g_signal_connect_swapped(view_, "notify::uri", G_CALLBACK(on_changed), this);

  std::string url = config.url.find("://") == std::string::npos ? app_url(config.url.empty() ? "/" : config.url)
                                                                 : config.url;
  install_navigation_policy(view_, label(), url, app_.opener());
  webkit_web_view_load_uri(view_, url.c_str());
  if (config.visible) gtk_widget_show(window_);
}

Result<void> GtkWin::show_impl() {
  ensure_built();
  gtk_widget_show(window_);
  return {};
}
Result<void> GtkWin::hide_impl() {
  ensure_built();
  gtk_widget_hide(window_);
  return {};
}
Result<void> GtkWin::minimize_impl() {
  ensure_built();
  gtk_window_iconify(GTK_WINDOW(window_));
  minimized_ = true;
  return {};
}
Result<void> GtkWin::unminimize_impl() {
  ensure_built();
  gtk_window_deiconify(GTK_WINDOW(window_));
  minimized_ = false;
  return {};
}
Result<void> GtkWin::set_focus_impl() {
  ensure_built();
  if (gtk_widget_get_visible(window_)) gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}
Result<void> GtkWin::eval_impl(const std::string& script) {
  ensure_built();
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}
Result<void> GtkWin::navigate_impl(const std::string& url) {
  ensure_built();
  webkit_web_view_load_uri(view_, url.c_str());
  return {};
}
Result<void> GtkWin::set_position_impl(Position p) {
  ensure_built();
  if (asked_size_) {
    // Asked together with a size change the window system has not confirmed yet, the two went out
    // as one request, and openbox then moved a fixed-size window but kept its old size. The move
    // waits for the new size (or, should that never be confirmed, a moment).
    held_move_ = p;
    return {};
  }
  held_move_.reset();
  gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
  return {};
}

void GtkWin::settle_size() {
  if (size_timer_ != 0) {
    g_source_remove(size_timer_);
    size_timer_ = 0;
  }
  asked_size_.reset();
  if (!held_move_ || !window_ || !alive()) return;
  const Position p = *held_move_;
  held_move_.reset();
  gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
  refresh_mirror();
}

void GtkWin::fix_inner_size(double width, double height) {
  // A window the user cannot resize is never smaller than the size its content asks for, and GTK
  // gives content that asks for none (a web view) 200 px each way: without a request of its own
  // such a window got 200 px of height (or width) whatever was set. The view asks for the size
  // wanted, and the default size goes with it (a smaller request alone did not shrink the window
  // below its default size).
  const int w = std::max(1, static_cast<int>(std::lround(width)));
  const int h = std::max(1, static_cast<int>(std::lround(height)));
  gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
  fixed_size_ = std::pair{w, h};
  fixed_again_ = false;
  gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
}

Result<void> GtkWin::set_size_impl(Size s) {
  ensure_built();
  if (!(s.width > 0 && s.height > 0)) return fail(fmt::format("invalid window size {} x {}", s.width, s.height));
  if (!resizable_) fix_inner_size(s.width, s.height);
  const int w = std::max(1, static_cast<int>(std::lround(s.width)));
  const int h = std::max(1, static_cast<int>(std::lround(s.height)));
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  if (!gtk_widget_get_mapped(window_)) return {};
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!asked_size_ && gdk && gdk_window_get_width(gdk) == w && gdk_window_get_height(gdk) == h) return {};
  // Until the window system confirms it, the size asked for is the size the window has: a caller
  // placing the window right after (keeping its right edge, centring it) places that size. Should
  // the window system bound it, what it gives is read again after a moment.
  asked_size_ = Size{static_cast<double>(w), static_cast<double>(h)};
  // GTK sends a shown window's new size from its next layout, and one asked just after the window
  // system's first configure notice was at times never sent: the window kept its old size while a
  // move placed it for the new one. The window system is asked here and now, with the fixed size
  // in the hints a window manager bounds a window by; GTK's own later request is the same size.
  ask_window_system(w, h);
  if (size_timer_ != 0) g_source_remove(size_timer_);
  size_timer_ = g_timeout_add(kSizeConfirmLimitMs, +[](gpointer self) -> gboolean {
    auto* win = static_cast<GtkWin*>(self);
    win->size_timer_ = 0;
    win->settle_size();
    return G_SOURCE_REMOVE;
  }, this);
  return {};
}

void GtkWin::ask_window_system(int width, int height) {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk) return;
  if (!resizable_) {
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gdk_window_set_geometry_hints(gdk, &hints, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gdk_window_resize(gdk, width, height);
}

gboolean GtkWin::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  // GTK's own layout after the size asked could give the window back the larger size it had (it
  // keeps a fixed-size window at least as large as the size it remembers).
  if (!w->resizable_ && w->fixed_size_ && !w->fixed_again_ &&
      (event->width != w->fixed_size_->first || event->height != w->fixed_size_->second)) {
    w->fixed_again_ = true;
    gtk_window_resize(GTK_WINDOW(w->window_), w->fixed_size_->first, w->fixed_size_->second);
    w->ask_window_system(w->fixed_size_->first, w->fixed_size_->second);
  }
  if (w->asked_size_ && event->width == static_cast<int>(w->asked_size_->width) &&
      event->height == static_cast<int>(w->asked_size_->height)) {
    w->settle_size();
  }
  on_changed(self);
  return FALSE;
}
Result<Position> GtkWin::position_impl() {
  ensure_built();
  if (held_move_) return *held_move_;
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  return Position{static_cast<double>(x), static_cast<double>(y)};
}
Result<Size> GtkWin::size_impl() {
  ensure_built();
  if (asked_size_) return *asked_size_;
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return Size{static_cast<double>(w), static_cast<double>(h)};
}

Result<Size> GtkWin::outer_size_impl() {
  auto inner = size_impl();
  if (!inner) return inner;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk || !gtk_widget_get_mapped(window_)) return inner;
  // The frame the window manager drew around the window (its _NET_FRAME_EXTENTS, or its frame
  // window), in the window's own pixels.
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  const int extra_w = std::max(0, frame.width - gdk_window_get_width(gdk));
  const int extra_h = std::max(0, frame.height - gdk_window_get_height(gdk));
  return Size{inner->width + extra_w, inner->height + extra_h};
}
Result<bool> GtkWin::is_visible_impl() {
  ensure_built();
  return static_cast<bool>(gtk_widget_get_visible(window_));
}
Result<bool> GtkWin::is_minimized_impl() { return minimized_.load(); }
Result<std::string> GtkWin::url_impl() { return current_url(); }
Result<void> GtkWin::grant_microphone_impl(bool granted) {
  microphone_ = granted;
  return {};
}
Result<void> GtkWin::set_background_color_impl(const std::string& color) {
  ensure_built();
  GdkRGBA parsed;
  if (!gdk_rgba_parse(&parsed, color.c_str())) return fail(fmt::format("invalid color: {}", color));
  webkit_web_view_set_background_color(view_, &parsed);
  return {};
}
Result<void> GtkWin::set_theme_impl(const std::optional<std::string>& theme) {
  ensure_built();
  // GTK 3 has one preference for the whole application; no value returns to the theme's own.
  const gboolean dark = theme && *theme == "dark";
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  }
  return {};
}
Result<void> GtkWin::start_dragging_impl() {
  ensure_built();
  // The page asks on its mousedown, so the primary button is down where the pointer is now; the
  // window manager then moves the window until it is released.
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return fail("no pointer to drag the window with");
  gint x = 0;
  gint y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  return {};
}
Result<void> GtkWin::destroy_impl() {
  if (pending_) {
    // Never built: nothing of the window system's to take down.
    pending_.reset();
    mark_destroyed();
    app_.window_destroyed(*this);
    return {};
  }
  held_move_.reset();
  asked_size_.reset();
  if (size_timer_ != 0) {
    g_source_remove(size_timer_);
    size_timer_ = 0;
  }
  gtk_widget_destroy(window_);
  return {};
}
Result<std::uint64_t> GtkWin::native_handle_impl() {
  ensure_built();
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return fail("the window has no native handle yet");
  return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk));
}
Result<std::optional<MonitorInfo>> GtkWin::current_monitor_impl() {
  ensure_built();
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = nullptr;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk && gtk_widget_get_mapped(window_)) {
    monitor = gdk_display_get_monitor_at_window(display, gdk);
  } else {
    // Not shown yet: the monitor it will show on is the one under the middle of where it is
    // asked to be (GTK answers the position and size it will ask the window system for).
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    monitor = gdk_display_get_monitor_at_point(display, x + w / 2, y + h / 2);
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  return monitor_listing(monitor);
}

Result<double> GtkWin::scale_factor_impl() {
  ensure_built();
  return static_cast<double>(gtk_widget_get_scale_factor(window_));
}

gboolean GtkWin::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (w->app_.shutting_down()) return FALSE;
  WindowEvent event{.kind = WindowEventKind::CloseRequested};
  if (w->app_.decl().on_window_event) w->app_.decl().on_window_event(*w, event);
  return event.close_prevented ? TRUE : FALSE;
}

void GtkWin::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (w->size_timer_ != 0) {
    g_source_remove(w->size_timer_);
    w->size_timer_ = 0;
  }
  if (!w->alive()) return;
  w->mark_destroyed();
  w->app_.window_destroyed(*w);
}

gboolean GtkWin::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (w->app_.shutting_down()) return FALSE;
  (void)w->app_.emit_to(w->label(), kWindowFocusEvent, nullptr);
  if (w->app_.decl().on_window_event) {
    w->app_.decl().on_window_event(*w, WindowEvent{.kind = WindowEventKind::Focused, .focused = true});
  }
  return FALSE;
}

gboolean GtkWin::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (w->app_.shutting_down()) return FALSE;
  (void)w->app_.emit_to(w->label(), kWindowBlurEvent, nullptr);
  if (w->app_.decl().on_window_event) {
    w->app_.decl().on_window_event(*w, WindowEvent{.kind = WindowEventKind::Focused, .focused = false});
  }
  return FALSE;
}

gboolean GtkWin::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
    w->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  on_changed(self);
  return FALSE;
}

void GtkWin::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (w->app_.shutting_down() || !w->app_.decl().on_page_load) return;
  if (event == WEBKIT_LOAD_STARTED) w->app_.decl().on_page_load(*w, PageLoad::Started, w->current_url());
  if (event == WEBKIT_LOAD_FINISHED) w->app_.decl().on_page_load(*w, PageLoad::Finished, w->current_url());
}

gboolean GtkWin::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    allow = w->microphone_.load() && is_app_origin(w->current_url()) &&
            webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media);
  }
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean GtkWin::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string text = raw ? raw : "";
  g_free(raw);
  if (auto violation = admit_policy_report(w->current_url(), text, w->launch_key_)) {
    logger("fenlo_lib::desktop")
        ->warn("[window] content-security policy violation in {}: {}", w->label(),
               violation->dump(-1, ' ', false, json::error_handler_t::replace));
    if (w->app_.decl().on_policy_violation) w->app_.decl().on_policy_violation(*w, *violation);
    JSCValue* v = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  }
  auto request = admit_page_message(w->current_url(), text, w->launch_key_, w->label());
  if (!request) {
    webkit_script_message_reply_return_error_message(reply, request.error().c_str());
    return TRUE;
  }
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  GtkApp* app = &w->app_;
  auto answer = [context, reply](const Result<json>& outcome) {
    std::string text = reply_text(outcome);
    JSCValue* v = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  request->reply = Reply(request->command, [app, answer](Result<json> outcome) {
    if (app->on_main_thread()) {
      answer(outcome);
    } else {
      post([answer, outcome = std::move(outcome)] { answer(outcome); });
    }
  });
  deliver_invoke(app->decl().on_invoke, app->config().access.get(), std::move(*request));
  return TRUE;
}

}  // namespace fenlo::desktop::gtk
