// The application of the GTK backend: owns the windows, the web context with the app's URI
// schemes, the tray, dialogs, shortcuts and opener, and runs the GTK main loop.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "base/log.hpp"
#include "desktop/bridge.hpp"
#include "desktop/gtk/dialogs.hpp"
#include "desktop/gtk/gtk_app.hpp"
#include "desktop/gtk/main_loop.hpp"
#include "desktop/gtk/opener.hpp"
#include "desktop/gtk/shortcuts.hpp"
#include "desktop/gtk/tray.hpp"

namespace fenlo::desktop::gtk {

class GtkWin;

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
  bool post_to_main(std::function<void()> task) override {
    if (loop_ended_.load()) return false;
    post(std::move(task));
    return true;
  }
  void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    post_after(delay, std::move(task));
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  std::optional<Monitor> primary_monitor() override;
  std::vector<MonitorInfo> available_monitors() override;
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

  // Runs `body` at once on the main thread and answers its outcome; from another thread queues it
  // in call order and answers at once, so a runtime thread never waits for the main loop. A queued
  // body's failure is logged under `what`.
  template <typename F>
  Result<void> run_or_queue(std::string_view what, F&& body) {
    if (on_main_thread()) return body();
    post([what = std::string(what), body = std::forward<F>(body)]() mutable {
      if (auto done = body(); !done) logger("fenlo_lib::desktop")->warn("[desktop] {} failed: {}", what, done.error());
    });
    return {};
  }

  const AppSpec& decl() const { return spec_; }
  const AppConfig& config() const { return config_; }
  bool shutting_down() const { return shutting_down_; }
  void window_destroyed(GtkWin& window);
  void request_exit(std::optional<int> code);
  void serve_scheme(const std::string& scheme, WebKitURISchemeRequest* request);
  // Main thread only: what a window's widgets are built with. Every page shares one web process
  // (the view given, none for the first window).
  WebKitWebContext* web_context() const { return context_; }
  WebKitWebView* shared_view(const GtkWin& except);

 private:
  // Registers the window under its label (the label taken at once, from any thread); its widgets
  // are built on the main thread, at once there, else queued ahead of any operation on it.
  Result<std::shared_ptr<GtkWin>> register_window(const WindowConfig& config);
  // Main thread only: reads the monitors back into what other threads are answered.
  void refresh_monitors();
  static void on_monitors_changed(GdkScreen*, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);

  AppSpec spec_;
  AppConfig config_;
  Options options_;
  std::string launch_key_;
  std::thread::id main_thread_;
  void allow_automation();
  WebKitWebContext* context_ = nullptr;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GtkWin>, std::less<>> windows_;
  // The monitors as the main thread last read them, for callers off it (under mutex_).
  std::optional<Monitor> primary_monitor_;
  std::vector<MonitorInfo> monitors_;
  DeepLinkInbox deep_links_;
  RunEventHandler on_run_event_;
  std::atomic<bool> restart_{false};
  std::atomic<bool> loop_ended_{false};
  int exit_code_ = 0;
  bool shutting_down_ = false;
  GtkTray tray_;
  GtkDialogs dialogs_;
  X11Shortcuts shortcuts_;
  GtkOpener opener_;
};

}  // namespace fenlo::desktop::gtk
