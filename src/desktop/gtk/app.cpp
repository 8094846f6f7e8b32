/*
 * Runs a desktop program on GTK and WebKitGTK, with one web context, a table of windows by label
 * and a main loop that other threads queue work onto. `build` opens the display, constructs the
 * application and calls `init`, which has to come before `run` because windows are built with the
 * context made there. `run` queues the configured windows, the setup hook and the Ready event,
 * then stays in the loop until `request_exit` or a failed setup quits it. The window table and the
 * monitor copy are shared between threads under `mutex_`; building windows and delivering events
 * happen on the main thread, directly or through `post`.
 */
#include "desktop/gtk/app.hpp"

#include <gtk/gtk.h>

#include <cassert>
#include <clocale>
#include <cstdio>

#include <fmt/format.h>

#include "base/log.hpp"
#include "desktop/bridge.hpp"
#include "desktop/gtk/window.hpp"

namespace fenlo::desktop::gtk {

// The flag is set before any window goes, so that `window_destroyed` returns early and neither
// reports an event nor requests an exit from a half-destroyed application.
GtkApp::~GtkApp() {
  shutting_down_ = true;
  // The signals were connected with `this` as their data, and the screen belongs to GDK and lives
  // on. Left connected, a later monitor change would call into freed memory.
  if (GdkScreen* screen = gdk_screen_get_default()) g_signal_handlers_disconnect_by_data(screen, this);
  std::map<std::string, std::shared_ptr<GtkWin>, std::less<>> windows;
  {
    std::lock_guard lock(mutex_);
    // The table is emptied by a swap and the windows are destroyed after the lock is released.
    // `window_destroyed` locks the same mutex, which is not recursive, so destroying under the
    // lock could deadlock.
    windows.swap(windows_);
  }
  for (auto& [_, w] : windows) {
    if (w->alive()) (void)w->destroy();
  }
  if (context_) g_object_unref(context_);
}

Result<void> GtkApp::init() {
  // The icon is used only if its buffer holds exactly four bytes a pixel: 32 by 32 needs 32 * 32 *
  // 4 = 4096 bytes, with rows 32 * 4 = 128 bytes apart. Any other size is skipped without an
  // error, since GTK would read past the end of a short buffer.
  if (const auto& icon = config_.default_window_icon;
      icon && icon->width > 0 && icon->height > 0 &&
      icon->rgba.size() == static_cast<std::size_t>(icon->width) * icon->height * 4) {
    // The pixels are static: the image refers to them without a copy.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                                 icon->height, icon->width * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  WebKitWebsiteDataManager* data = nullptr;
  // Without a data directory the web data stays in memory and is gone when the program ends.
  // Otherwise the data and the cache get separate directories below it.
  if (options_.data_dir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    std::string base = (options_.data_dir / "webview").string();
    std::string cache = (options_.data_dir / "webview-cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager, so this one can go.
  g_object_unref(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // WebKit takes a plain C function, which cannot capture anything. The application and the scheme
  // name therefore travel in a heap pair, which the last callback deletes when WebKit drops the
  // registration.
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
  // The schemes of the spec get a handler only; the secure and cross-origin settings above apply
  // to the app's own scheme alone.
  for (const auto& [scheme, _] : spec_.schemes) register_scheme(scheme);
  if (options_.automation) allow_automation();
  if (GdkScreen* screen = gdk_screen_get_default()) {
    g_signal_connect(screen, "monitors-changed", G_CALLBACK(on_monitors_changed), this);
    g_signal_connect(screen, "size-changed", G_CALLBACK(on_monitors_changed), this);
  }
  // The first reading is taken here, so that other threads get an answer before any change signal
  // has arrived.
  refresh_monitors();
  return {};
}

// The session's browser name is the program's name, and its one browsing context is the main
// window's webview; when the session ends WebKit closes that view, which ends the program.
void GtkApp::allow_automation() {
  webkit_web_context_set_automation_allowed(context_, TRUE);
  g_signal_connect(context_, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session,
                                                                    gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "fenlo");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The view is looked up when WebKit asks for it, not when the session starts. The answer is
    // null if no window is labelled `main` at that moment.
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer app) -> WebKitWebView* {
      auto main = static_cast<GtkApp*>(app)->get_window("main");
      return main ? static_cast<GtkWin&>(*main).view() : nullptr;
    }), self);
  }), this);
}

void GtkApp::serve_scheme(const std::string& scheme, WebKitURISchemeRequest* request) {
  // The answer may come long after this function has returned, so the request is kept alive by a
  // reference that `finish` releases. A responder that never answers would keep it for good.
  g_object_ref(request);
  SchemeResponder responder([this, request](SchemeResponse response) {
    auto finish = [request, response = std::move(response)] {
      // `g_bytes_new` copies the body, so the stream stays readable after the closure and its
      // response are gone.
      GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
      webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status), nullptr);
      webkit_uri_scheme_response_set_content_type(r, response.mime_type.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
      // The response takes ownership of the headers, which is why they are not released with the
      // other objects below.
      webkit_uri_scheme_response_set_http_headers(r, headers);
      webkit_uri_scheme_request_finish_with_response(request, r);
      g_object_unref(r);
      g_object_unref(stream);
      g_bytes_unref(bytes);
      g_object_unref(request);
    };
    // WebKit's objects may be used on the main thread only, while a handler may answer from any
    // thread. Off the main thread the whole `finish` step is queued, and it carries the response
    // with it.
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
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    // The label tells a handler which window asked. It keeps its default when the request has no
    // view or the view carries no label.
    if (auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey))) req.window_label = label;
  }
  if (scheme == kAppScheme) {
    responder.respond(answer_app_request(config_, req));
    return;
  }
  for (const auto& [name, handler] : spec_.schemes) {
    // An empty handler counts as none: the loop goes on and the request ends in the 404 below, so
    // it is still finished and its reference released.
    if (name == scheme && handler) {
      handler(req, responder);
      return;
    }
  }
  responder.respond({.status = 404, .mime_type = "text/plain", .body = "Not found", .headers = {}});
}

// The map's transparent comparison finds a `string_view` without building a string. The shared
// pointer keeps the window alive for the caller even if it leaves the table right afterwards.
WindowPtr GtkApp::get_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// Returns a snapshot, so callers can walk the windows without the lock while windows are created
// or destroyed.
std::vector<WindowPtr> GtkApp::windows() {
  std::lock_guard lock(mutex_);
  std::vector<WindowPtr> out;
  for (auto& [_, w] : windows_) out.push_back(w);
  return out;
}

Result<WindowPtr> GtkApp::create_window(const WindowConfig& config) {
  auto w = register_window(config);
  if (!w) return std::unexpected(w.error());
  if (on_main_thread()) {
    (*w)->ensure_built();
  } else {
    // The window returned to another thread may have no widgets yet. The queued closure shares
    // ownership, so the window exists when its turn comes even if the caller has dropped it.
    post([w = *w] { w->ensure_built(); });
  }
  return WindowPtr(*w);
}

Result<std::shared_ptr<GtkWin>> GtkApp::register_window(const WindowConfig& config) {
  // The check and the insertion share one lock: of two threads asking for the same label, one gets
  // the window and the other the error. The constructor of `GtkWin` runs under this lock too, so
  // it must not call back into anything that takes `mutex_`.
  std::lock_guard lock(mutex_);
  if (windows_.contains(config.label)) return fail(fmt::format("a window with label `{}` already exists", config.label));
  auto w = std::make_shared<GtkWin>(*this, config, launch_key_, options_.developer_tools,
                                    options_.automation && config.label == "main");
  windows_.emplace(config.label, w);
  return w;
}

WebKitWebView* GtkApp::shared_view(const GtkWin& except) {
  // Every window's page runs in one web process: each further process costs some 200 MB, while
  // the pages are small and rarely busy at the same moment.
  std::lock_guard lock(mutex_);
  WebKitWebView* related = nullptr;
  // The window being built is already in the table, so it has to be skipped. The loop does not
  // stop at the first match: with views in `about`, `main` and `tools`, a call for `main` returns
  // that of `tools`, the last in label order.
  for (auto& [_, other] : windows_)
    if (other.get() != &except && other->view()) related = other->view();
  return related;
}

void GtkApp::window_destroyed(GtkWin& window) {
  // Holds the window until the end of the function. The table may own the last reference, and
  // erasing it would otherwise leave `window` dangling for the event below.
  std::shared_ptr<GtkWin> keep;
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window.label());
    // The address is compared as well as the label, so that a different window registered under
    // the same label is not removed by mistake.
    if (it != windows_.end() && it->second.get() == &window) {
      keep = it->second;
      windows_.erase(it);
    }
    last = windows_.empty();
  }
  // The lock is released by now, so the event handler may call `get_window` or `create_window`.
  // Closing one of two windows only reports the event; closing the second also requests an exit,
  // with no code given.
  if (shutting_down_) return;
  if (spec_.on_window_event) spec_.on_window_event(window, WindowEvent{.kind = WindowEventKind::Destroyed});
  if (last) request_exit(std::nullopt);
}

Result<void> GtkApp::emit(std::string_view event, const json& payload) {
  // The script is built once, on the calling thread, so the payload need not outlive the call. The
  // list of windows is read at delivery: one created in between gets the event too.
  std::string script = event_delivery_script(event, payload);
  auto self = shared_from_this();
  auto deliver = [self, script] {
    for (auto& w : self->windows()) static_cast<GtkWin&>(*w).deliver_event(script);
  };
  if (on_main_thread()) {
    deliver();
  } else {
    post(deliver);
  }
  return {};
}

Result<void> GtkApp::emit_to(std::string_view label, std::string_view event, const json& payload) {
  std::string script = event_delivery_script(event, payload);
  auto self = shared_from_this();
  // The label is copied because the caller's view may be gone when a queued delivery runs. If no
  // window has that label by then, the event is dropped and the call has still answered success.
  auto deliver = [self, script, label = std::string(label)] {
    if (auto w = self->get_window(label)) static_cast<GtkWin&>(*w).deliver_event(script);
  };
  if (on_main_thread()) {
    deliver();
  } else {
    post(deliver);
  }
  return {};
}

std::optional<Monitor> GtkApp::primary_monitor() {
  // On the main thread the monitors are read afresh; other threads get the last stored reading.
  // The refresh takes `mutex_` itself, so it has to come before the lock.
  if (on_main_thread()) refresh_monitors();
  std::lock_guard lock(mutex_);
  return primary_monitor_;
}

std::vector<MonitorInfo> GtkApp::available_monitors() {
  if (on_main_thread()) refresh_monitors();
  std::lock_guard lock(mutex_);
  return monitors_;
}

void GtkApp::refresh_monitors() {
  assert(on_main_thread());
  std::optional<Monitor> primary_info;
  std::vector<MonitorInfo> listed;
  if (GdkDisplay* display = gdk_display_get_default()) {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    // A display may name no primary monitor; the first one listed then stands in. Without any
    // monitor the stored value becomes empty.
    if (!primary && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
    if (primary) primary_info = monitor_info(primary);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) listed.push_back(monitor_listing(monitor));
    }
  }
  // GDK is queried before the lock is taken, so other threads wait only while the results are
  // stored.
  std::lock_guard lock(mutex_);
  primary_monitor_ = primary_info;
  monitors_ = std::move(listed);
}

void GtkApp::on_monitors_changed(GdkScreen*, gpointer self) { static_cast<GtkApp*>(self)->refresh_monitors(); }

void GtkApp::request_exit(std::optional<int> code) {
  RunEvent event{.kind = RunEventKind::ExitRequested, .exit_code = code};
  // The handler is asked before anything changes: if it prevents the exit, the exit code stays as
  // it was and the loop goes on.
  if (on_run_event_) on_run_event_(*this, event);
  if (event.exit_prevented) return;
  // An exit without a code, as after the last window closes, ends the program with 0.
  exit_code_ = code.value_or(0);
  gtk_main_quit();
}

void GtkApp::exit(int code) {
  // Posted even from the main thread, so the caller returns before the exit handler runs and the
  // loop quits. The shared pointer keeps the application alive until then.
  post([self = shared_from_this(), code] { self->request_exit(code); });
}

void GtkApp::restart() {
  // Only marks the wish; the holder of the runner reads it through `restart_requested`. The exit
  // itself takes the usual path, with code 0.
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
  // Queued rather than run here, because `gtk_main_quit` needs a running loop and the setup hook
  // may fail and call it.
  post([this, &setup_failed] {
    for (const auto& config : config_.windows) {
      if (auto w = create_window(config); !w) {
        // A window that cannot be created is logged and the others are still tried.
        logger("fenlo_lib::desktop")->error("[window] could not create window {}: {}", config.label, w.error());
      }
    }
    if (spec_.setup) {
      if (auto r = spec_.setup(*this); !r) {
        std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
        setup_failed = true;
        // A failed setup ends the run with code 101. It quits directly, so neither Ready nor an
        // exit request reaches the run handler.
        exit_code_ = 101;
        gtk_main_quit();
        return;
      }
    }
    if (on_run_event_) on_run_event_(*this, RunEvent{.kind = RunEventKind::Ready, .exit_code = std::nullopt});
  });
  gtk_main();
  // From here on `post_to_main` refuses tasks and answers false, as no loop is left to run them.
  loop_ended_ = true;
  (void)setup_failed;
  return exit_code_;
}

Result<std::unique_ptr<Runner>> build(AppSpec decl, AppConfig config, Options options) {
  const bool opened = gtk_init_check(nullptr, nullptr);
  // GTK sets the whole C locale from the environment (texts and dates in the user's language);
  // numbers stay in the C form, so that no number the core reads or writes with the C library
  // ever takes a decimal comma.
  std::setlocale(LC_NUMERIC, "C");
  if (!opened) return fail("Could not open the display");
  // The constructor records the current thread as the main thread, so `build` has to be called on
  // the thread that later calls `run`. Shared ownership is needed from the start, as `emit`,
  // `exit` and `handle` use `shared_from_this`.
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
