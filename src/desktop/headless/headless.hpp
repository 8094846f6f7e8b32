// The recording backend unit tests run against: windows are plain state, every operation is
// logged as "<label>.<op>", failures can be scripted per operation, posted tasks wait in a queue
// the test drains, and delayed tasks fall due by the injected clock. The thread that created the
// app is its main thread: window, tray and shortcut operations from any other thread are queued
// there, as with GTK, and run when the test drains the queue; queries from elsewhere read what the
// main thread last saw.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "desktop/builder.hpp"

namespace fenlo::desktop::headless {

// A message or confirmation as it was shown.
struct ShownDialog {
  std::string kind;  // "info", "warning" or "error"
  std::string title;
  std::string text;
  std::string ok_label;  // empty for a message
  std::string cancel_label;
  bool operator==(const ShownDialog&) const = default;
};

struct EmittedEvent {
  std::string target;  // a window label, or "*" for all windows
  std::string event;
  json payload;
};

class HeadlessApp;

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(HeadlessApp& app, WindowConfig config);

  // State as a test reads it.
  const WindowConfig& config() const { return config_; }
  bool visible() const;
  bool minimized() const;
  bool microphone_granted() const;
  std::optional<std::string> background_color() const;
  std::optional<std::string> theme() const;
  bool destroyed() const;
  std::vector<std::string> scripts() const;
  std::uint64_t id() const { return id_; }
  // The window system changed the window behind the core's back (its monitor): the main thread
  // reads it again (at once there, else when the test drains the queue).
  void window_system_changed();

 protected:
  void will_run(std::string_view operation) override;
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

 private:
  friend class HeadlessApp;
  // At creation, under the app's lock: the handle and what other threads read before any turn.
  void seed(std::uint64_t id, std::optional<MonitorInfo> monitor);
  // A scripted failure of `operation`, if any.
  Result<void> scripted(std::string_view operation);

  HeadlessApp& app_;
  WindowConfig config_;
  std::uint64_t id_;
  mutable std::mutex mutex_;
  bool visible_;
  bool minimized_ = false;
  bool microphone_ = false;
  std::optional<std::string> background_color_;
  std::optional<std::string> theme_;
  bool destroyed_ = false;
  std::string url_;  // absolute
  Position position_;
  Size size_;
  std::vector<std::string> scripts_;
};

class HeadlessApp final : public App, public Runner, public std::enable_shared_from_this<HeadlessApp> {
 public:
  static std::shared_ptr<HeadlessApp> create(AppSpec decl, AppConfig config, Clock& clock);

  // App
  WindowPtr get_window(std::string_view label) override;
  std::vector<WindowPtr> windows() override;
  Result<WindowPtr> create_window(const WindowConfig& config) override;
  Result<void> emit(std::string_view event, const json& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event, const json& payload) override;
  void run_on_main(std::function<void()> task) override;
  bool post_to_main(std::function<void()> task) override;
  void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  bool on_main_thread() const override;
  std::optional<Monitor> primary_monitor() override;
  std::vector<MonitorInfo> available_monitors() override;
  void exit(int code) override;
  void restart() override;
  void deliver_deep_links(std::vector<std::string> urls) override;
  void on_deep_links(std::function<void(const std::vector<std::string>&)> handler) override;
  Tray& tray() override;
  Dialogs& dialogs() override;
  GlobalShortcuts& shortcuts() override;
  Opener& opener() override;

  // Runner: creates the configured windows, runs setup, delivers Ready and returns at once with
  // the setup outcome as code (0, or 1 after a failed setup); the test then drives the app.
  AppPtr handle() override { return shared_from_this(); }
  int run(RunEventHandler on_run_event) override;
  bool restart_requested() const override;

  // Driving the app as the window system and the pages would.
  void request_close(std::string_view label);
  void focus_changed(std::string_view label, bool focused);
  void page_load(std::string_view label, PageLoad kind, std::string url);
  // An exit request the loop raises on its own (no code) or for exit(code).
  void request_exit(std::optional<int> code);
  // Sends a command from a window's page; `done` receives the reply.
  void invoke(std::string_view label, std::string command, json payload,
              std::function<void(Result<json>)> done, bool single_webview = true);
  // Requests `uri` as window `label`'s webview would: the app's scheme answers from the assets
  // with the page headers, other schemes from their handlers. Nothing when a handler answers
  // later than the call.
  std::optional<SchemeResponse> request_page(std::string_view label, std::string uri);
  // Runs posted tasks and the delayed ones that are due, until none is left; answers how many ran.
  std::size_t run_pending();

  // What happened.
  std::vector<std::string> calls() const;
  void clear_calls();
  // What the core sent to the pages.
  std::vector<EmittedEvent> events() const;
  // What the backend itself sent to its pages (focus and blur), kept apart from the core's so a
  // test of the core's events is not disturbed by the window system's.
  std::vector<EmittedEvent> window_events() const;
  std::optional<int> exit_code() const;
  std::vector<std::string> opened() const;
  std::set<std::string> registered_shortcuts() const;
  std::optional<TrayConfig> tray_config() const;
  // Choosing a tray menu item and activating the tray icon, as the user would (call on the main
  // thread; nothing happens without a tray).
  void choose_tray_item(const std::string& id);
  void activate_tray();
  std::shared_ptr<HeadlessWindow> window(std::string_view label);

  // Scripting: `op` of window `label` ("show", "hide", "minimize", "unminimize", "set_focus",
  // "eval", ...) fails with `message` until cleared; "create" fails creating that label.
  void fail_op(std::string label, std::string op, std::string message);
  void clear_failures();
  void answer_confirm(bool answer);
  // The next confirmations answer these, in order; then answer_confirm's answer again.
  void queue_confirm_answers(std::vector<bool> answers);
  // Messages and confirmations in the order they were shown.
  std::vector<ShownDialog> dialogs_shown() const;
  // What the file dialogs choose from now on (nothing: the user cancels), and what they showed.
  void answer_file_dialog(std::vector<std::string> paths);
  std::vector<OpenFileRequest> file_dialogs_shown() const;
  // The primary monitor (a 1920 x 1040 work area unless set) and the monitor every window is on
  // (none unless set); a monitor given as one rectangle is its whole area and its work area.
  void set_primary_monitor(std::optional<Monitor> monitor);
  void set_window_monitor(std::optional<Monitor> monitor);
  void set_window_monitor_info(std::optional<MonitorInfo> monitor);
  // The monitors listed (the primary one alone unless set).
  void set_monitors(std::vector<MonitorInfo> monitors);
  std::optional<MonitorInfo> window_monitor() const;

  void record(std::string call);
  // Runs `body` at once on the main thread; from another thread queues it and answers at once,
  // logging a failure under `what`.
  template <typename F>
  Result<void> run_or_queue(std::string_view what, F&& body) {
    if (on_main_thread()) return body();
    run_on_main([what = std::string(what), body = std::forward<F>(body)]() mutable {
      if (auto done = body(); !done) logger("fenlo_lib::desktop")->warn("[desktop] {} failed: {}", what, done.error());
    });
    return {};
  }
  std::optional<std::string> failure(std::string_view label, std::string_view op) const;
  void window_destroyed(HeadlessWindow& window);

 private:
  HeadlessApp(AppSpec decl, AppConfig config, Clock& clock);
  class HTray;
  class HDialogs;
  class HShortcuts;
  class HOpener;

  AppSpec spec_;
  AppConfig config_;
  Clock& clock_;
  std::thread::id main_thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  std::deque<std::function<void()>> tasks_;
  std::multimap<Clock::Instant, std::function<void()>> timers_;
  std::vector<std::string> calls_;
  std::vector<EmittedEvent> events_;
  std::vector<EmittedEvent> window_events_;
  std::map<std::pair<std::string, std::string>, std::string> failures_;
  std::optional<int> exit_code_;
  bool restart_ = false;
  RunEventHandler on_run_event_;
  DeepLinkInbox deep_links_;
  std::uint64_t next_id_ = 1;
  bool confirm_answer_ = true;
  std::deque<bool> queued_confirm_answers_;
  std::vector<ShownDialog> dialogs_shown_;
  std::vector<std::string> file_dialog_answer_;
  std::vector<OpenFileRequest> file_dialogs_shown_;
  std::optional<Monitor> primary_monitor_ = Monitor{0, 0, 1920, 1040, 1};
  std::optional<MonitorInfo> window_monitor_;
  std::optional<std::vector<MonitorInfo>> monitors_;
  std::unique_ptr<HTray> tray_;
  std::unique_ptr<HDialogs> dialogs_;
  std::unique_ptr<HShortcuts> shortcuts_;
  std::unique_ptr<HOpener> opener_;
};

}  // namespace fenlo::desktop::headless
