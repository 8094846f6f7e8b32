/*
 * Runs the desktop application on GTK 3, WebKitGTK and X11. build() prepares GTK and the web
 * context, then run() queues window creation and setup and enters the GTK loop, where widget work,
 * signal handlers and posted tasks take place. Calls from other threads are carried there by
 * post() or call_on_main(). A page message goes through admission to deliver_invoke() and comes
 * back as a string reply, while page resources are answered by serve_scheme(). Windows live in a
 * map guarded by a mutex, and losing the last one asks the application to exit. build() and run()
 * must be called on the same thread.
 */
#include "desktop/gtk/gtk_app.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "desktop/accelerator.hpp"
#include "desktop/bridge.hpp"
#include "base/log.hpp"

namespace fenlo::desktop::gtk {
namespace {

// How long a thread other than the main one waits in call_on_main before it gives up.
constexpr std::chrono::seconds kMainThreadAnswerBound{5};
// Has to match the handler name spelled out in the postMessage expression given to the bootstrap
// script, or the page's messages reach no handler.
constexpr const char* kMessageHandler = "fenlo";
// Key under which each web view carries its window's label, so that serve_scheme can tell which
// window a request came from.
constexpr const char* kLabelKey = "fenlo-window-label";

// Owns one heap-allocated closure handed through GLib's C callbacks.
struct Task {
  std::function<void()> fn;
};

// G_SOURCE_REMOVE makes each source run once, for idle and timeout sources alike.
gboolean run_task(gpointer data) {
  auto* task = static_cast<Task*>(data);
  if (task->fn) task->fn();
  return G_SOURCE_REMOVE;
}

// GLib calls this when it drops the source, so the closure is freed whether or not it ran. Freeing
// it in run_task as well would delete it twice.
void drop_task(gpointer data) { delete static_cast<Task*>(data); }

// Default priority instead of the usual idle priority keeps a posted task from waiting behind
// GTK's redraws. It may be called from any thread, since GLib locks its context when a source is
// added.
void post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task{std::move(fn)}, drop_task);
}

void post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_task, new Task{std::move(fn)},
                     drop_task);
}

std::string path_of(const char* uri) {
  std::string_view u = uri ? uri : "";
  auto scheme_end = u.find("://");
  // Without "://" the text after the first colon is the path, so app:page gives page. With no
  // colon at all, npos + 1 wraps to 0 and the whole text is kept.
  std::string_view rest = scheme_end == std::string_view::npos ? u.substr(u.find(':') + 1) : u.substr(scheme_end + 3);
  if (scheme_end != std::string_view::npos) {
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  // If neither mark is found, cut is npos and substr keeps everything.
  auto cut = rest.find_first_of("?#");
  return std::string(rest.substr(0, cut));
}

class GtkApp;

// Signal handlers carry a raw pointer to this object, so the shared pointer in GtkApp's map has to
// keep it alive until on_destroy has run.
class GtkWin final : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  GtkWin(GtkApp& app, std::string label) : app_(app), label_(std::move(label)) {}

  std::string label() const override { return label_; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> minimize() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<void> eval(std::string_view script) override;
  Result<void> navigate(std::string_view url) override;
  Result<void> set_position(Position logical) override;
  Result<void> set_size(Size logical) override;
  Result<Position> position() override;
  Result<Size> size() override;
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<std::string> url() override;
  Result<void> grant_microphone(bool granted) override;
  Result<void> set_background_color(std::string_view color) override;
  Result<void> set_theme(std::optional<std::string> theme) override;
  Result<void> destroy() override;
  Result<std::uint64_t> native_handle() override;

  // Main thread only.
  void build(const WindowConfig& config, WebKitWebContext* context, const std::string& launch_key,
             bool developer_tools);
  // Main thread only, as it asks the web view. It gives an empty string before the view exists or
  // while it has no URI.
  std::string current_url() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
  }
  // The origin is checked at delivery time because the view may have been navigated elsewhere
  // since the event was emitted; a page outside the app's origin gets nothing. The length of -1
  // tells WebKit that the script ends at its NUL.
  void deliver_event(const std::string& script) {
    if (alive() && is_app_origin(current_url())) {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }
  bool alive() const { return !destroyed_.load(); }

 private:
  // Main-thread call that first checks that the window still exists. The check runs on the main
  // thread, right before the work, so the window cannot be destroyed between the two.
  template <typename T, typename F>
  Result<T> on_main(F&& f);
  Result<void> require_alive() const {
    if (!alive()) return fail(fmt::format("window {} was destroyed", label_));
    return {};
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  // Returning no view refuses the new window a page asks for, through window.open for example.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  GtkApp& app_;
  std::string label_;
  // The same key goes into the bootstrap script and into the admission of incoming messages, so
  // both must use this one value.
  std::string launch_key_;
  // Neither pointer is cleared when the window is destroyed, so alive() has to be checked before
  // they are used.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // These flags are atomic because is_minimized and grant_microphone use them on the caller's
  // thread, without going through the main loop.
  std::atomic<bool> destroyed_{false};
  std::atomic<bool> minimized_{false};
  std::atomic<bool> microphone_{false};
};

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

// The calls queue their dialog and return at once, even on the main thread. The answer comes later
// through done, from the dialog's response handler.
class GtkDialogs final : public Dialogs {
 public:
  void message(std::string title, std::string text, MessageKind kind, std::function<void()> done) override;
  void confirm(std::string title, std::string text, std::string ok_label, std::string cancel_label,
               std::function<void(bool)> done) override;
  void pick_folder(std::string title, std::function<void(std::optional<std::string>)> done) override;
};

class X11Shortcuts final : public GlobalShortcuts {
 public:
  explicit X11Shortcuts(GtkApp& app, ShortcutHandler handler) : app_(app), handler_(std::move(handler)) {}
  ~X11Shortcuts() override;
  Result<void> register_shortcut(std::string_view accelerator) override;
  Result<void> unregister_shortcut(std::string_view accelerator) override;
  void unregister_all() override;

 private:
  // One registered shortcut as X reports it. The keycode is the one the keyboard mapping gave at
  // registration, and the modifiers hold no lock bits, which filter relies on when it compares.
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
  // No lock guards this map: the methods change it inside call_on_main, and filter reads it during
  // GTK's event handling on that same thread. The canonical key makes two spellings of one
  // shortcut collide.
  std::map<std::string, Grab> grabs_;  // by canonical form
  bool filter_installed_ = false;
};

class GtkOpener final : public Opener {
 public:
  Result<void> open(std::string_view url_or_path) override;
};

// Has to be owned by a shared pointer, because handle, exit, emit and emit_to call
// shared_from_this. The member order counts too: shortcuts_ copies its handler from spec_, so
// spec_ must be declared, and therefore initialized, before it.
class GtkApp final : public App, public Runner, public std::enable_shared_from_this<GtkApp> {
 public:
  GtkApp(AppSpec decl, AppConfig config, Options options)
      : spec_(std::move(decl)),
        config_(std::move(config)),
        options_(std::move(options)),
        launch_key_(make_launch_key()),
        main_thread_(std::this_thread::get_id()),
        tray_(*this),
        shortcuts_(*this, spec_.on_shortcut) {}
  ~GtkApp() override;

  Result<void> init();

  // App
  WindowPtr get_window(std::string_view label) override;
  std::vector<WindowPtr> windows() override;
  Result<WindowPtr> create_window(const WindowConfig& config) override;
  Result<void> emit(std::string_view event, const json& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event, const json& payload) override;
  void run_on_main(std::function<void()> task) override { post(std::move(task)); }
  // Returns false once the loop has ended, as nothing would run the task any more. True means that
  // the task was queued, not that it ran.
  bool post_to_main(std::function<void()> task) override {
    if (loop_ended_.load()) return false;
    post(std::move(task));
    return true;
  }
  void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    post_after(delay, std::move(task));
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  void exit(int code) override;
  void restart() override;
  void deliver_deep_links(std::vector<std::string> urls) override;
  void on_deep_links(std::function<void(const std::vector<std::string>&)> handler) override;
  Tray& tray() override { return tray_; }
  Dialogs& dialogs() override { return dialogs_; }
  GlobalShortcuts& shortcuts() override { return shortcuts_; }
  Opener& opener() override { return opener_; }

  // Runner
  AppPtr handle() override { return shared_from_this(); }
  int run(RunEventHandler on_run_event) override;
  bool restart_requested() const override { return restart_.load(); }

  // Runs `f` on the main thread and answers its outcome; bounded when called from elsewhere.
  template <typename T, typename F>
  Result<T> call_on_main(F&& f) {
    // On the main thread the work runs in place. Posting it and waiting would block the very loop
    // that has to run it until the bound passes.
    if (on_main_thread()) return f();
    // Shared with the posted task, so that a task which runs after the caller gave up still has a
    // promise to fill.
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    post([promise, f = std::forward<F>(f)]() mutable { promise->set_value(f()); });
    // After five seconds the caller gets an error, but the task stays queued and can still take
    // effect. For the same reason, work passed in here must own its data and not refer to the
    // caller's locals.
    if (future.wait_for(kMainThreadAnswerBound) != std::future_status::ready) {
      return fail("The event loop did not answer in time");
    }
    return future.get();
  }

  const AppSpec& decl() const { return spec_; }
  const AppConfig& config() const { return config_; }
  bool shutting_down() const { return shutting_down_; }
  void window_destroyed(GtkWin& window);
  void request_exit(std::optional<int> code);
  void serve_scheme(const std::string& scheme, WebKitURISchemeRequest* request);

 private:
  Result<WindowPtr> create_window_on_main(const WindowConfig& config);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);

  AppSpec spec_;
  AppConfig config_;
  Options options_;
  std::string launch_key_;
  // Taken from the thread that constructs the object; the loop has to run on that one, since
  // on_main_thread compares against it.
  std::thread::id main_thread_;
  WebKitWebContext* context_ = nullptr;
  // Guards windows_. It is not recursive and is released before window or handler code is called,
  // because that code may come back through get_window or window_destroyed.
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GtkWin>, std::less<>> windows_;
  DeepLinkInbox deep_links_;
  RunEventHandler on_run_event_;
  std::atomic<bool> restart_{false};
  // Set after gtk_main returns and read by post_to_main from other threads.
  std::atomic<bool> loop_ended_{false};
  int exit_code_ = 0;
  // Raised by the destructor, and silences the close, focus, page-load and destroyed callbacks
  // while the remaining windows go away.
  bool shutting_down_ = false;
  GtkTray tray_;
  GtkDialogs dialogs_;
  X11Shortcuts shortcuts_;
  GtkOpener opener_;
};

// ---- window ----

template <typename T, typename F>
Result<T> GtkWin::on_main(F&& f) {
  // The closures passed in capture a plain this. Holding self in the posted task keeps that
  // pointer valid even if the caller has dropped its window or stopped waiting.
  auto self = shared_from_this();
  return app_.call_on_main<T>([self, f = std::forward<F>(f)]() mutable -> Result<T> {
    if (auto alive = self->require_alive(); !alive) return std::unexpected(alive.error());
    return f();
  });
}

void GtkWin::build(const WindowConfig& config, WebKitWebContext* context, const std::string& launch_key,
                   bool developer_tools) {
  launch_key_ = launch_key;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(config.width), static_cast<int>(config.height));
  // One minimum is enough to set the hint, and the other side becomes 0: a min_width of 400 alone
  // gives 400 by 0.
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
  // The position is applied when both coordinates are given; one alone is ignored.
  if (config.x && config.y) gtk_window_move(GTK_WINDOW(window_), static_cast<int>(*config.x), static_cast<int>(*config.y));

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const char* allow[] = {"app://localhost/*", nullptr};
  // Injected at document start, so the bridge is there before the page's own scripts run, and in
  // the top frame, not in embedded ones.
  std::string bootstrap =
      bridge_bootstrap_script(launch_key, label_, "window.webkit.messageHandlers.fenlo.postMessage(text)");
  WebKitUserScript* script =
      webkit_user_script_new(bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // Connected before the handler name is registered just below, so that no message can arrive
  // while nothing listens.
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, nullptr);

  // The context and the content manager can be given to a web view only at construction, hence
  // g_object_new with properties. The view takes its own reference to the manager, which lets the
  // local one go right after.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                       nullptr));
  g_object_unref(ucm);
  // The label is copied, and g_free releases the copy together with the view.
  g_object_set_data_full(G_OBJECT(view_), kLabelKey, g_strdup(label_.c_str()), g_free);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // Makes media capture available to pages at all; whether a request is granted is decided in
  // on_permission.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Transparency wins over a configured background color. The window needs a visual with an alpha
  // channel, which has to be set before the window is realized, so this comes ahead of showing it.
  // Without such a visual the default one stays.
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  } else if (config.background_color) {
    GdkRGBA color;
    // A color that does not parse is skipped here and the view keeps its default, whereas
    // set_background_color reports it as an error.
    if (gdk_rgba_parse(&color, config.background_color->c_str())) webkit_web_view_set_background_color(view_, &color);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  // Connected before the page is loaded and the window shown, so the first load and focus events
  // already reach the handlers.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);

  std::string url = config.url.find("://") == std::string::npos ? app_url(config.url.empty() ? "/" : config.url)
                                                                 : config.url;
  webkit_web_view_load_uri(view_, url.c_str());
  // A window configured as invisible still loads its page and can be shown later with show().
  if (config.visible) gtk_widget_show(window_);
}

Result<void> GtkWin::show() {
  return on_main<void>([this]() -> Result<void> {
    gtk_widget_show(window_);
    return {};
  });
}
Result<void> GtkWin::hide() {
  return on_main<void>([this]() -> Result<void> {
    gtk_widget_hide(window_);
    return {};
  });
}
Result<void> GtkWin::minimize() {
  return on_main<void>([this]() -> Result<void> {
    gtk_window_iconify(GTK_WINDOW(window_));
    // Set at once, so that is_minimized answers correctly before the window manager confirms. The
    // state event later overwrites the flag with what really happened.
    minimized_ = true;
    return {};
  });
}
Result<void> GtkWin::unminimize() {
  return on_main<void>([this]() -> Result<void> {
    gtk_window_deiconify(GTK_WINDOW(window_));
    minimized_ = false;
    return {};
  });
}
Result<void> GtkWin::set_focus() {
  return on_main<void>([this]() -> Result<void> {
    // Presenting a hidden window would also show it, so a hidden one only gets its focus widget
    // set, ready for when it appears.
    if (gtk_widget_get_visible(window_)) gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return {};
  });
}
Result<void> GtkWin::eval(std::string_view script) {
  // The script is copied because the task may outlive the view the caller passed in.
  return on_main<void>([this, text = std::string(script)]() -> Result<void> {
    webkit_web_view_evaluate_javascript(view_, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  });
}
Result<void> GtkWin::navigate(std::string_view url) {
  std::string target = std::string(url).find("://") == std::string::npos ? app_url(url) : std::string(url);
  return on_main<void>([this, target]() -> Result<void> {
    webkit_web_view_load_uri(view_, target.c_str());
    return {};
  });
}
Result<void> GtkWin::set_position(Position p) {
  return on_main<void>([this, p]() -> Result<void> {
    // Fractions are cut off toward zero, so 10.9 becomes 10.
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(p.x), static_cast<int>(p.y));
    return {};
  });
}
Result<void> GtkWin::set_size(Size s) {
  return on_main<void>([this, s]() -> Result<void> {
    gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(s.width), static_cast<int>(s.height));
    return {};
  });
}
Result<Position> GtkWin::position() {
  return on_main<Position>([this]() -> Result<Position> {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return Position{static_cast<double>(x), static_cast<double>(y)};
  });
}
Result<Size> GtkWin::size() {
  return on_main<Size>([this]() -> Result<Size> {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return Size{static_cast<double>(w), static_cast<double>(h)};
  });
}
Result<bool> GtkWin::is_visible() {
  return on_main<bool>([this]() -> Result<bool> { return static_cast<bool>(gtk_widget_get_visible(window_)); });
}
// Answered from the flag on the calling thread, so it neither waits for the loop nor can time out.
Result<bool> GtkWin::is_minimized() {
  if (auto alive = require_alive(); !alive) return std::unexpected(alive.error());
  return minimized_.load();
}
Result<std::string> GtkWin::url() {
  return on_main<std::string>([this]() -> Result<std::string> { return current_url(); });
}
// Takes effect for later permission requests, as on_permission reads the flag when a page asks. It
// does not stop a capture that is already running.
Result<void> GtkWin::grant_microphone(bool granted) {
  if (auto alive = require_alive(); !alive) return alive;
  microphone_ = granted;
  return {};
}
Result<void> GtkWin::set_background_color(std::string_view color) {
  // Parsed on the calling thread, so a bad color is reported without a trip through the main loop.
  GdkRGBA parsed;
  if (!gdk_rgba_parse(&parsed, std::string(color).c_str())) return fail(fmt::format("invalid color: {}", color));
  return on_main<void>([this, parsed]() -> Result<void> {
    webkit_web_view_set_background_color(view_, &parsed);
    return {};
  });
}
// Only the text "dark" sets the preference. Other values clear it just as no value does, so
// "light" and an absent theme have the same effect.
Result<void> GtkWin::set_theme(std::optional<std::string> theme) {
  // GTK 3 has one preference for the whole application; no value returns to the theme's own.
  const gboolean dark = theme && *theme == "dark";
  return on_main<void>([dark]() -> Result<void> {
    if (GtkSettings* settings = gtk_settings_get_default()) {
      g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    }
    return {};
  });
}
// Goes straight to the destroy signal without a delete-event, so unlike a close by the user it
// raises no CloseRequested and cannot be prevented. on_destroy then runs before gtk_widget_destroy
// returns.
Result<void> GtkWin::destroy() {
  return on_main<void>([this]() -> Result<void> {
    gtk_widget_destroy(window_);
    return {};
  });
}
Result<std::uint64_t> GtkWin::native_handle() {
  return on_main<std::uint64_t>([this]() -> Result<std::uint64_t> {
    // The GDK window exists once the widget has been realized, so a window that was created
    // invisible and has not been shown yet fails here.
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return fail("the window has no native handle yet");
    return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk));
  });
}

// Decides whether a close request goes through. TRUE stops it; FALSE lets GTK's default handling
// destroy the window, which leads on to on_destroy. During shutdown the callback is not asked, so
// it cannot hold a window back.
gboolean GtkWin::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (w->app_.shutting_down()) return FALSE;
  WindowEvent event{.kind = WindowEventKind::CloseRequested};
  if (w->app_.decl().on_window_event) w->app_.decl().on_window_event(*w, event);
  // Read after the callback ran, as the callback answers through this field of the event.
  return event.close_prevented ? TRUE : FALSE;
}

void GtkWin::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  // GTK may emit destroy more than once for a widget, and the exchange lets the first one through.
  // It also marks the window dead before window_destroyed calls handlers, so their calls on the
  // window fail cleanly instead of touching the dead widget.
  if (w->destroyed_.exchange(true)) return;
  w->app_.window_destroyed(*w);
}

gboolean GtkWin::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (!w->app_.shutting_down() && w->app_.decl().on_window_event) {
    w->app_.decl().on_window_event(*w, WindowEvent{.kind = WindowEventKind::Focused, .focused = true});
  }
  // FALSE lets GTK go on with its own focus handling, which the web view needs to receive keys.
  return FALSE;
}

gboolean GtkWin::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (!w->app_.shutting_down() && w->app_.decl().on_window_event) {
    w->app_.decl().on_window_event(*w, WindowEvent{.kind = WindowEventKind::Focused, .focused = false});
  }
  return FALSE;
}

gboolean GtkWin::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  // Other state changes, such as maximizing, come through here too and must leave the flag alone.
  if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
    w->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  return FALSE;
}

void GtkWin::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (w->app_.shutting_down() || !w->app_.decl().on_page_load) return;
  // The redirect and commit stages of a load are not reported. The URL is read anew for both
  // stages, so after a redirect the finished one can differ from the started one.
  if (event == WEBKIT_LOAD_STARTED) w->app_.decl().on_page_load(*w, PageLoad::Started, w->current_url());
  if (event == WEBKIT_LOAD_FINISHED) w->app_.decl().on_page_load(*w, PageLoad::Finished, w->current_url());
}

// Denies by default. The one thing allowed is capture of audio alone, once the microphone was
// granted to this window and while an app page is showing; a request for microphone and camera
// together is refused as a whole. TRUE tells WebKit that the request has been settled.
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
  // A message that is not a string becomes an empty text and goes through the same admission as
  // the others.
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string text = raw ? raw : "";
  g_free(raw);
  // Policy reports arrive over the same channel as commands, so they are tried first and handled
  // completely here; whatever is not one goes on as a command.
  if (auto violation = admit_policy_report(w->current_url(), text, w->launch_key_)) {
    logger("fenlo_lib::desktop")
        ->warn("content-security policy violation in {}: {}", w->label_,
               violation->dump(-1, ' ', false, json::error_handler_t::replace));
    if (w->app_.decl().on_policy_violation) w->app_.decl().on_policy_violation(*w, *violation);
    // Answered with null so that the page's promise settles.
    JSCValue* v = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  }
  auto request = admit_page_message(w->current_url(), text, w->launch_key_, w->label_);
  if (!request) {
    webkit_script_message_reply_return_error_message(reply, request.error().c_str());
    return TRUE;
  }
  // The command may be answered long after this handler returns, so the context and the reply are
  // kept with references of their own. answer releases both, so it must run exactly once for a
  // request.
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  // The answer captures the application and not the window, because the window may have been
  // closed by the time the command finishes.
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
    // Commands may finish on any thread, but the JavaScript value and the reply belong to the main
    // one, so an outcome from elsewhere is posted.
    if (app->on_main_thread()) {
      answer(outcome);
    } else {
      post([answer, outcome = std::move(outcome)] { answer(outcome); });
    }
  });
  // The reply is attached before this call because the request is moved away here.
  deliver_invoke(app->decl().on_invoke, app->config().access.get(), std::move(*request));
  return TRUE;
}

// ---- app ----

GtkApp::~GtkApp() {
  // Set first, so that destroying the windows below calls no window handlers and requests no exit.
  shutting_down_ = true;
  std::map<std::string, std::shared_ptr<GtkWin>, std::less<>> windows;
  {
    std::lock_guard lock(mutex_);
    // The map is emptied under the lock and the windows are destroyed outside it, because each
    // destroy comes back through window_destroyed, which takes the same mutex and would deadlock.
    // The swapped map keeps the windows alive meanwhile.
    windows.swap(windows_);
  }
  for (auto& [_, w] : windows) {
    if (w->alive()) (void)w->destroy();
  }
  // Released after the windows, whose web views were built on this context.
  if (context_) g_object_unref(context_);
}

// Has to run before a window is built, since build() hands context_ to the web view, and the
// schemes must be known before a page uses them.
Result<void> GtkApp::init() {
  WebKitWebsiteDataManager* data = nullptr;
  // Without a data directory, cookies, storage and cache stay in memory and are gone when the
  // application ends.
  if (options_.data_dir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    std::string base = (options_.data_dir / "webview").string();
    std::string cache = (options_.data_dir / "webview-cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // The heap pair gives the C callback both the application and the scheme name. WebKit deletes it
  // through the last argument when it drops the registration.
  auto register_scheme = [&](const std::string& scheme) {
    webkit_web_context_register_uri_scheme(
        context_, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
          auto* pair = static_cast<std::pair<GtkApp*, std::string>*>(data);
          pair->first->serve_scheme(pair->second, request);
        },
        new std::pair<GtkApp*, std::string>(this, scheme),
        [](gpointer data) { delete static_cast<std::pair<GtkApp*, std::string>*>(data); });
  };
  register_scheme(std::string(kAppScheme));
  // The app's pages are a secure context (microphone) and may fetch their own assets.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  // The schemes of the specification are registered without the secure and CORS marks that the
  // app's own scheme gets.
  for (const auto& [scheme, _] : spec_.schemes) register_scheme(scheme);
  return {};
}

void GtkApp::serve_scheme(const std::string& scheme, WebKitURISchemeRequest* request) {
  // A handler may keep the responder and answer after this function has returned, so the request
  // is held until then. finish drops this reference, so it must run once per request.
  g_object_ref(request);
  SchemeResponder responder([this, request](SchemeResponse response) {
    auto finish = [request, response = std::move(response)] {
      // The body is copied into the GBytes, so the stream does not depend on response staying
      // alive.
      GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
      webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status), nullptr);
      webkit_uri_scheme_response_set_content_type(r, response.mime_type.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
      // The response takes ownership of the headers, which is why they are missing from the
      // releases below.
      webkit_uri_scheme_response_set_http_headers(r, headers);
      webkit_uri_scheme_request_finish_with_response(request, r);
      g_object_unref(r);
      g_object_unref(stream);
      g_bytes_unref(bytes);
      g_object_unref(request);
    };
    if (on_main_thread()) {
      finish();
    } else {
      post(std::move(finish));
    }
  });
  SchemeRequest req;
  req.uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.path = path_of(req.uri.c_str());
  // A request need not have a view; its window label then keeps its default value.
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    if (auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey))) req.window_label = label;
  }
  // The app's own scheme is answered before the list is searched, so an entry of the same name in
  // the specification is not reached.
  if (scheme == kAppScheme) {
    responder.respond(answer_app_request(config_, req));
    return;
  }
  for (const auto& [name, handler] : spec_.schemes) {
    // An entry with an empty handler counts as no match, and the request ends in the 404 below.
    // Without that answer the page would wait for it.
    if (name == scheme && handler) {
      handler(req, responder);
      return;
    }
  }
  responder.respond({.status = 404, .mime_type = "text/plain", .body = "Not found", .headers = {}});
}

// The returned pointer may outlive the window. Once that is destroyed, its calls fail with an
// error naming the label.
WindowPtr GtkApp::get_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// Gives a snapshot, so callers can loop over the windows without the lock while windows come and
// go.
std::vector<WindowPtr> GtkApp::windows() {
  std::lock_guard lock(mutex_);
  std::vector<WindowPtr> out;
  for (auto& [_, w] : windows_) out.push_back(w);
  return out;
}

Result<WindowPtr> GtkApp::create_window(const WindowConfig& config) {
  // The configuration is copied since the task may run after the caller stopped waiting.
  return call_on_main<WindowPtr>([this, config]() { return create_window_on_main(config); });
}

Result<WindowPtr> GtkApp::create_window_on_main(const WindowConfig& config) {
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(config.label)) return fail(fmt::format("a window with label `{}` already exists", config.label));
  }
  auto w = std::make_shared<GtkWin>(*this, config.label);
  {
    // Entered in the map before build(), so that callbacks raised while the window is built
    // already find it by its label. The lock is released first because those callbacks may take it
    // too. No other creation slips in between the check and this insert, as windows are created on
    // the main thread.
    std::lock_guard lock(mutex_);
    windows_.emplace(config.label, w);
  }
  w->build(config, context_, launch_key_, options_.developer_tools);
  return w;
}

void GtkApp::window_destroyed(GtkWin& window) {
  // Erasing the entry may drop the last owner, which would leave the window reference dangling for
  // the callback below. This copy holds the object until the function returns.
  std::shared_ptr<GtkWin> keep;
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window.label());
    // The pointer is compared as well as the label, so that a different window registered under
    // the same label stays in the map.
    if (it != windows_.end() && it->second.get() == &window) {
      keep = it->second;
      windows_.erase(it);
    }
    last = windows_.empty();
  }
  if (shutting_down_) return;
  if (spec_.on_window_event) spec_.on_window_event(window, WindowEvent{.kind = WindowEventKind::Destroyed});
  // No code is passed, which lets the run handler tell the closing of the last window from an
  // explicit exit(code). With two windows open, closing the first one does not get here.
  if (last) request_exit(std::nullopt);
}

Result<void> GtkApp::emit(std::string_view event, const json& payload) {
  // Built on the caller's thread, so the payload need not outlive this call.
  std::string script = event_delivery_script(event, payload);
  auto self = shared_from_this();
  auto deliver = [self, script] {
    for (auto& w : self->windows()) static_cast<GtkWin&>(*w).deliver_event(script);
  };
  if (on_main_thread()) {
    deliver();
  } else {
    // From another thread the result comes back before the event is delivered; success means that
    // it was queued.
    post(deliver);
  }
  return {};
}

Result<void> GtkApp::emit_to(std::string_view label, std::string_view event, const json& payload) {
  std::string script = event_delivery_script(event, payload);
  auto self = shared_from_this();
  auto deliver = [self, script, label = std::string(label)] {
    // The label is looked up at delivery time. A label with no window is skipped silently, and the
    // call still reports success.
    if (auto w = self->get_window(label)) static_cast<GtkWin&>(*w).deliver_event(script);
  };
  if (on_main_thread()) {
    deliver();
  } else {
    post(deliver);
  }
  return {};
}

// Main thread only. The run handler may set exit_prevented, and then the loop goes on even with no
// window left, as a tray application needs. Without a code the process ends with 0.
void GtkApp::request_exit(std::optional<int> code) {
  RunEvent event{.kind = RunEventKind::ExitRequested, .exit_code = code};
  if (on_run_event_) on_run_event_(*this, event);
  if (event.exit_prevented) return;
  exit_code_ = code.value_or(0);
  gtk_main_quit();
}

void GtkApp::exit(int code) {
  // Posted even from the main thread, so the caller's own code finishes before the handler is
  // asked and the loop is stopped.
  post([self = shared_from_this(), code] { self->request_exit(code); });
}

void GtkApp::restart() {
  // Only raises a flag and leaves through the normal exit; the caller of run() reads it with
  // restart_requested() and does the restarting.
  restart_ = true;
  exit(0);
}

void GtkApp::deliver_deep_links(std::vector<std::string> urls) {
  deep_links_.deliver(std::move(urls));
}

void GtkApp::on_deep_links(std::function<void(const std::vector<std::string>&)> handler) {
  deep_links_.subscribe(std::move(handler));
}

int GtkApp::run(RunEventHandler on_run_event) {
  on_run_event_ = std::move(on_run_event);
  bool setup_failed = false;
  // Queued before gtk_main starts, so windows and setup run inside a live loop, where
  // gtk_main_quit has something to stop. The order is fixed: configured windows first, then setup,
  // which can therefore look them up, then the Ready event.
  post([this, &setup_failed] {
    for (const auto& config : config_.windows) {
      // A window that cannot be created is logged and the others still open.
      if (auto w = create_window_on_main(config); !w) {
        logger("fenlo_lib::desktop")->error("could not create window {}: {}", config.label, w.error());
      }
    }
    if (spec_.setup) {
      if (auto r = spec_.setup(*this); !r) {
        std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
        setup_failed = true;
        // A failed setup stops the loop with code 101, and the Ready event is not raised.
        exit_code_ = 101;
        gtk_main_quit();
        return;
      }
    }
    if (on_run_event_) on_run_event_(*this, RunEvent{.kind = RunEventKind::Ready, .exit_code = std::nullopt});
  });
  gtk_main();
  // From here on post_to_main refuses tasks.
  loop_ended_ = true;
  (void)setup_failed;
  return exit_code_;
}

// ---- tray ----

Result<void> GtkTray::create(TrayConfig config) {
  return app_.call_on_main<void>([this, config = std::move(config)]() mutable -> Result<void> {
    // One tray per application: a second create fails and leaves the first as it is, while the
    // setters below fail until one exists.
    if (indicator_) return fail("The tray already exists");
    indicator_ = app_indicator_new(config.id.c_str(), config.icon_path.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return fail("Could not create the tray icon");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // The tooltip text is set as the indicator's title, here and in set_tooltip.
    app_indicator_set_title(indicator_, config.tooltip.c_str());
    on_menu_ = std::move(config.on_menu);
    app_indicator_set_menu(indicator_, GTK_MENU(build_menu(config.menu)));
    return {};
  });
}

Result<void> GtkTray::set_menu(std::vector<MenuItem> menu) {
  return app_.call_on_main<void>([this, menu = std::move(menu)]() -> Result<void> {
    if (!indicator_) return fail("The tray does not exist");
    // The whole menu is rebuilt and replaced; on_menu_ stays the one given to create.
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

// Builds one menu level and calls itself for submenus. An item with a submenu only opens it and
// gets no id or handler, and a separator gets neither as well.
GtkWidget* GtkTray::build_menu(const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    if (!item.submenu.empty()) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.submenu));
    } else if (!item.separator) {
      // The id is copied onto the widget because items does not outlive this call, whereas the
      // menu does; g_free releases it with the widget.
      g_object_set_data_full(G_OBJECT(widget), "fenlo-menu-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  // Does not reach into submenus, which are shown by their own recursive call.
  gtk_widget_show_all(menu);
  return menu;
}

void GtkTray::on_activate(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "fenlo-menu-id"));
  if (id && tray->on_menu_) tray->on_menu_(id);
}

// ---- dialogs ----

struct DialogDone {
  std::function<void(int)> fn;
};

// Shows a dialog without blocking and passes its response code to done. Closing the dialog by its
// window frame also counts as a response, with a code of its own, so done is called then too.
void run_dialog(GtkWidget* dialog, std::function<void(int)> done) {
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto* cb = static_cast<DialogDone*>(data);
        // The signal connection owns cb and goes away with the dialog, so the callback is moved
        // out before the destroy. The dialog is then already gone when fn runs and may open
        // another one.
        auto fn = std::move(cb->fn);
        cb->fn = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        if (fn) fn(response);
      }),
      new DialogDone{std::move(done)}, [](gpointer data, GClosure*) { delete static_cast<DialogDone*>(data); },
      G_CONNECT_DEFAULT);
  gtk_widget_show_all(dialog);
}

void GtkDialogs::message(std::string title, std::string text, MessageKind kind, std::function<void()> done) {
  post([title, text, kind, done = std::move(done)] {
    GtkMessageType type = kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                         : GTK_MESSAGE_INFO;
    // The text goes in as an argument of "%s", so percent signs in it are shown and not read as a
    // format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    run_dialog(dialog, [done](int) {
      if (done) done();
    });
  });
}

void GtkDialogs::confirm(std::string title, std::string text, std::string ok_label, std::string cancel_label,
                         std::function<void(bool)> done) {
  post([=] {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                               "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL, ok_label.c_str(),
                           GTK_RESPONSE_OK, nullptr);
    run_dialog(dialog, [done](int response) {
      // Cancel, Escape and closing the window all give false, as only the OK response counts as
      // consent.
      if (done) done(response == GTK_RESPONSE_OK);
    });
  });
}

void GtkDialogs::pick_folder(std::string title, std::function<void(std::optional<std::string>)> done) {
  post([title, done = std::move(done)] {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT,
                                                    nullptr);
    // Connected by hand and not through run_dialog, which destroys the dialog before its callback
    // runs; the chosen folder has to be read while the chooser still exists.
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
          auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(data);
          std::optional<std::string> folder;
          if (response == GTK_RESPONSE_ACCEPT) {
            // Gives null when the choice has no local path, and the caller then gets no value,
            // just as on cancel.
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              folder = name;
              g_free(name);
            }
          }
          auto fn = std::move(*cb);
          *cb = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
          if (fn) fn(folder);
        }),
        new std::function<void(std::optional<std::string>)>(done),
        [](gpointer data, GClosure*) { delete static_cast<std::function<void(std::optional<std::string>)>*>(data); },
        G_CONNECT_DEFAULT);
    gtk_widget_show_all(dialog);
  });
}

// ---- global shortcuts ----

KeySym keysym_of(const std::string& key) {
  if (key.size() == 1) {
    char c = key[0];
    // Capital letters map to the lower-case keysyms, because shift travels in the modifiers: 'C'
    // gives XK_a + 2, which is XK_c.
    if (c >= 'A' && c <= 'Z') return XK_a + (c - 'A');
    if (c >= '0' && c <= '9') return XK_0 + (c - '0');
    switch (c) {
      case '`': return XK_grave;
      case '-': return XK_minus;
      case '=': return XK_equal;
      case '[': return XK_bracketleft;
      case ']': return XK_bracketright;
      case '\\': return XK_backslash;
      case ';': return XK_semicolon;
      case '\'': return XK_apostrophe;
      case ',': return XK_comma;
      case '.': return XK_period;
      case '/': return XK_slash;
      default: return NoSymbol;
    }
  }
  // F5 gives XK_F1 + 4, which is XK_F5. What follows the F has to be a number, since stoi throws
  // otherwise.
  if (key[0] == 'F' && key.size() <= 3) return XK_F1 + (std::stoi(key.substr(1)) - 1);
  static constexpr std::pair<std::string_view, KeySym> kNamed[] = {
      {"Space", XK_space},   {"Enter", XK_Return}, {"Tab", XK_Tab},       {"Escape", XK_Escape},
      {"Backspace", XK_BackSpace}, {"Delete", XK_Delete}, {"Insert", XK_Insert}, {"Home", XK_Home},
      {"End", XK_End},       {"PageUp", XK_Prior}, {"PageDown", XK_Next}, {"Up", XK_Up},
      {"Down", XK_Down},     {"Left", XK_Left},    {"Right", XK_Right},
  };
  for (const auto& [name, sym] : kNamed) {
    if (key == name) return sym;
  }
  return NoSymbol;
}

// Grabs must hold whatever the lock keys are doing.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

X11Shortcuts::~X11Shortcuts() {
  for (auto& [_, grab] : grabs_) ungrab(grab);
}

// Turns an accelerator into a keycode and an X modifier mask, for example control and shift into 4
// | 1 = 5. Main thread only, as it talks to the display. On a display that is not X11, such as a
// Wayland one, it fails.
Result<X11Shortcuts::Grab> X11Shortcuts::resolve(std::string_view accelerator) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return std::unexpected(parsed.error());
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return fail("Global shortcuts need an X11 display");
  KeySym sym = keysym_of(parsed->key);
  // X returns keycode 0 for a keysym that the current layout does not have, so 0 stands for both
  // kinds of failure. It must not reach XGrabKey, where 0 means every key.
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(GDK_DISPLAY_XDISPLAY(display), sym);
  if (code == 0) return fail(fmt::format("The key of \"{}\" is not on this keyboard", accelerator));
  unsigned mods = 0;
  if (parsed->modifiers & kShift) mods |= ShiftMask;
  if (parsed->modifiers & kControl) mods |= ControlMask;
  if (parsed->modifiers & kAlt) mods |= Mod1Mask;
  if (parsed->modifiers & kSuper) mods |= Mod4Mask;
  return Grab{std::string(accelerator), code, mods};
}

Result<void> X11Shortcuts::register_shortcut(std::string_view accelerator) {
  auto canonical = parse_accelerator(accelerator);
  if (!canonical) return std::unexpected(canonical.error());
  std::string key = to_string(*canonical);
  return app_.call_on_main<void>([this, accelerator = std::string(accelerator), key]() -> Result<void> {
    if (grabs_.contains(key)) return fail(fmt::format("The shortcut {} is already registered", accelerator));
    auto grab = resolve(accelerator);
    if (!grab) return std::unexpected(grab.error());
    GdkDisplay* display = gdk_display_get_default();
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    ::Window root = DefaultRootWindow(x);
    // While a key is held down, X then repeats the press without a release in between, so the
    // handler sees one release, when the key really goes up.
    XkbSetDetectableAutoRepeat(x, True, nullptr);
    gdk_x11_display_error_trap_push(display);
    // X matches modifiers exactly, so each lock state needs its own grab: a mask of 5 is grabbed
    // as 5, 7, 21 and 23.
    for (unsigned extra : kLockVariants) XGrabKey(x, grab->keycode, grab->modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
    // X reports a refused grab asynchronously. The sync makes the errors arrive while the trap is
    // still set; without it a conflict would go unnoticed here and surface later outside the trap.
    XSync(x, False);
    if (gdk_x11_display_error_trap_pop(display) != 0) {
      // Some of the four grabs may have succeeded, so all are released before the failure is
      // reported.
      ungrab(*grab);
      return fail(fmt::format("The shortcut {} is taken by another program", accelerator));
    }
    if (!filter_installed_) {
      // One filter serves all shortcuts, and the null window makes it see the events of the whole
      // application, including those on the root window, where the grabs are.
      gdk_window_add_filter(nullptr, filter, this);
      filter_installed_ = true;
    }
    grabs_.emplace(key, std::move(*grab));
    return {};
  });
}

void X11Shortcuts::ungrab(const Grab& grab) {
  GdkDisplay* display = gdk_display_get_default();
  // Also reached from the destructor, when the display may already be gone.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  gdk_x11_display_error_trap_push(display);
  for (unsigned extra : kLockVariants) XUngrabKey(x, grab.keycode, grab.modifiers | extra, DefaultRootWindow(x));
  XSync(x, False);
  // Errors are ignored on purpose, since after a failed registration some variants are released
  // that were not granted.
  gdk_x11_display_error_trap_pop_ignored(display);
}

Result<void> X11Shortcuts::unregister_shortcut(std::string_view accelerator) {
  auto canonical = parse_accelerator(accelerator);
  if (!canonical) return std::unexpected(canonical.error());
  std::string key = to_string(*canonical);
  return app_.call_on_main<void>([this, key]() -> Result<void> {
    auto it = grabs_.find(key);
    // Removing a shortcut that is not registered counts as success, so the call can be repeated.
    if (it == grabs_.end()) return {};
    ungrab(it->second);
    grabs_.erase(it);
    return {};
  });
}

void X11Shortcuts::unregister_all() {
  (void)app_.call_on_main<void>([this]() -> Result<void> {
    for (auto& [_, grab] : grabs_) ungrab(grab);
    grabs_.clear();
    return {};
  });
}

GdkFilterReturn X11Shortcuts::filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* shortcuts = static_cast<X11Shortcuts*>(self);
  auto* event = static_cast<XEvent*>(xevent);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  // Drops the lock and mouse button bits before comparing: with Caps Lock on, a shortcut of mask 5
  // arrives as 7 and is reduced to 5 again.
  unsigned mods = event->xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
  for (const auto& [_, grab] : shortcuts->grabs_) {
    if (grab.keycode == event->xkey.keycode && grab.modifiers == mods) {
      if (shortcuts->handler_) {
        // Passes the accelerator as it was written at registration, not the canonical form, so the
        // handler can compare it with its own text.
        shortcuts->handler_(grab.accelerator,
                            event->type == KeyPress ? ShortcutState::Pressed : ShortcutState::Released);
      }
      // The matched event ends here and does not reach a widget as well, even if one of the
      // application's windows has the focus.
      return GDK_FILTER_REMOVE;
    }
  }
  return GDK_FILTER_CONTINUE;
}

// ---- opener ----

Result<void> GtkOpener::open(std::string_view url_or_path) {
  std::string target(url_or_path);
  if (target.find("://") == std::string::npos && target.find(':') == std::string::npos) {
    GError* error = nullptr;
    char* uri = g_filename_to_uri(target.c_str(), nullptr, &error);
    if (!uri) {
      std::string message = error ? error->message : "invalid path";
      // The message was copied into the string just before, because clearing the error frees its
      // text.
      g_clear_error(&error);
      return fail(message);
    }
    target = uri;
    g_free(uri);
  }
  GError* error = nullptr;
  // Success means that the handler program was launched, not that it managed to open the target.
  if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "could not open";
    g_clear_error(&error);
    return fail(message);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Runner>> build(AppSpec decl, AppConfig config, Options options) {
  // Must come first, as the web context and the windows need an initialized GTK. The check variant
  // returns false without a display, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return fail("Could not open the display");
  // The constructor records the current thread as the main one, so this function has to be called
  // on the thread that will call run().
  auto app = std::make_shared<GtkApp>(std::move(decl), std::move(config), std::move(options));
  if (auto r = app->init(); !r) return std::unexpected(r.error());
  // The runner keeps the application alive as long as the handle holders need it.
  struct Holder final : Runner {
    std::shared_ptr<GtkApp> app;
    AppPtr handle() override { return app; }
    int run(RunEventHandler on_run_event) override { return app->run(std::move(on_run_event)); }
    bool restart_requested() const override { return app->restart_requested(); }
  };
  auto holder = std::make_unique<Holder>();
  holder->app = std::move(app);
  return std::unique_ptr<Runner>(std::move(holder));
}

}  // namespace fenlo::desktop::gtk
