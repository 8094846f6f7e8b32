// A window and its single webview, as every backend offers it. The public operations are
// written once here: each checks the window is still alive and only on the main thread calls the
// backend's protected `*_impl`. Called there, an operation runs at once and answers its outcome;
// called from another thread it is queued in call order and answers at once, so a runtime thread
// never waits for a busy main loop. Queries read a mirror the main thread keeps current when asked
// off it; a caller that needs a fresh value takes it through `on_main`. So the GTK backend users
// run and the headless one unit tests run obey the same thread rule, and app-relative URLs are
// resolved the same way on both.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/result.hpp"

namespace fenlo::desktop {

struct Position {
  double x = 0;
  double y = 0;
};
struct Size {
  double width = 0;
  double height = 0;
};

// A rectangle of a monitor (its whole area or its work area) in physical pixels, with the
// monitor's scale factor.
struct Monitor {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale_factor = 1;
};

// A monitor: its whole rectangle and its work area (without panels), both in physical pixels with
// the monitor's scale factor. Callers take the one they place against.
struct MonitorInfo {
  std::string name;
  Monitor area;
  Monitor work_area;
};

// The URL of an app page from an app-relative path such as "/#/settings".
std::string app_url(std::string_view relative);
// An absolute URL as it is; anything else as a page of the app.
inline std::string resolve_page_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  return app_url(url.empty() ? std::string_view("/") : url);
}

// The backend's main loop as a window needs it.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Runs `task` on the main thread, in posting order.
  virtual void run_on_main(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;
};

// What callers off the main thread read of a window: the state the main thread last saw, taken
// after every operation it ran and on the window system's own changes (a move, a map, a load).
struct WindowMirror {
  bool visible = false;
  bool minimized = false;
  Position position;
  Size size;
  std::string url;  // absolute
  std::optional<std::uint64_t> native_handle;
  Size outer_size;
  std::optional<MonitorInfo> monitor;
  double scale_factor = 1;
};

// Every operation and query may be called from any thread; every one of a destroyed window fails.
class Window : public std::enable_shared_from_this<Window> {
 public:
  virtual ~Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  std::string label() const { return label_; }
  Result<void> show() { return act("show", [this] { return show_impl(); }); }
  Result<void> hide() { return act("hide", [this] { return hide_impl(); }); }
  Result<void> minimize() { return act("minimize", [this] { return minimize_impl(); }); }
  Result<void> unminimize() { return act("unminimize", [this] { return unminimize_impl(); }); }
  Result<void> set_focus() { return act("set_focus", [this] { return set_focus_impl(); }); }
  Result<void> eval(std::string_view script) {
    return act("eval", [this, text = std::string(script)] { return eval_impl(text); });
  }
  // `url` app-relative ("/#/settings") or absolute.
  Result<void> navigate(std::string_view url) {
    return act("navigate", [this, target = resolve_page_url(url)] { return navigate_impl(target); });
  }
  Result<void> set_position(Position logical) {
    return act("set_position", [this, logical] { return set_position_impl(logical); });
  }
  Result<void> set_size(Size logical) {
    return act("set_size", [this, logical] { return set_size_impl(logical); });
  }
  // Queries: a fresh reading on the main thread, the mirror elsewhere.
  Result<Position> position() {
    return query<Position>("position", [this] { return position_impl(); }, [](const WindowMirror& m) -> Result<Position> {
      return m.position;
    });
  }
  // The inner size (the page's), logical pixels. After a `set_size` it answers the size the window
  // takes for it, before the window system has confirmed it.
  Result<Size> size() {
    return query<Size>("size", [this] { return size_impl(); }, [](const WindowMirror& m) -> Result<Size> { return m.size; });
  }
  // The size with the window manager's frame, logical pixels; the inner size where there is none.
  Result<Size> outer_size() {
    return query<Size>("outer_size", [this] { return outer_size_impl(); },
                       [](const WindowMirror& m) -> Result<Size> { return m.outer_size; });
  }
  Result<bool> is_visible() {
    return query<bool>("is_visible", [this] { return is_visible_impl(); },
                       [](const WindowMirror& m) -> Result<bool> { return m.visible; });
  }
  Result<bool> is_minimized() {
    return query<bool>("is_minimized", [this] { return is_minimized_impl(); },
                       [](const WindowMirror& m) -> Result<bool> { return m.minimized; });
  }
  // The address of the page the webview shows now.
  Result<std::string> url() {
    return query<std::string>("url", [this] { return url_impl(); },
                              [](const WindowMirror& m) -> Result<std::string> { return m.url; });
  }
  // Lets the page open the microphone (getUserMedia) when it belongs to the app's origin.
  Result<void> grant_microphone(bool granted) {
    return act("grant_microphone", [this, granted] { return grant_microphone_impl(granted); });
  }
  // The colour behind the page (a CSS colour); an unreadable colour is refused.
  Result<void> set_background_color(std::string_view color) {
    return act("set_background_color",
                     [this, c = std::string(color)] { return set_background_color_impl(c); });
  }
  // "light" or "dark", or no value to follow the system; the theme applies to every window.
  Result<void> set_theme(std::optional<std::string> theme) {
    return act("set_theme", [this, t = std::move(theme)] { return set_theme_impl(t); });
  }
  // Destroys the window (no close request is raised).
  Result<void> destroy() { return act("destroy", [this] { return destroy_impl(); }); }
  // Moves the window with the pointer while its primary button stays down, as a title bar
  // does; for windows without one (the dictation pill).
  Result<void> start_dragging() { return act("start_dragging", [this] { return start_dragging_impl(); }); }
  // The window system's own id of the window (an X11 window id here, an HWND on Windows).
  Result<std::uint64_t> native_handle() {
    return query<std::uint64_t>("native_handle", [this] { return native_handle_impl(); },
                                [](const WindowMirror& m) -> Result<std::uint64_t> {
                                  if (!m.native_handle) return fail("the window has no native handle yet");
                                  return *m.native_handle;
                                });
  }
  // The monitor the window is on, or will be on when shown (that under its position before its
  // first show); none when the window system tells of no monitor at all.
  Result<std::optional<MonitorInfo>> current_monitor() {
    return query<std::optional<MonitorInfo>>(
        "current_monitor", [this] { return current_monitor_impl(); },
        [](const WindowMirror& m) -> Result<std::optional<MonitorInfo>> { return m.monitor; });
  }

  // Physical pixels per logical pixel of the window (that of its monitor).
  Result<double> scale_factor() {
    return query<double>("scale_factor", [this] { return scale_factor_impl(); },
                         [](const WindowMirror& m) -> Result<double> { return m.scale_factor; });
  }

  // Runs `task` with this window on the main thread: at once when called there, else queued behind
  // every operation asked for before it (the window kept alive until then). For callers that need a
  // fresh reading after their own queued operations (the native handle of a window just shown).
  void on_main(std::function<void(Window&)> task);

  bool alive() const { return !destroyed_.load(); }

 protected:
  Window(MainLoop& loop, std::string label) : loop_(loop), label_(std::move(label)) {}
  // From the backend's own destroy notification: every later operation fails.
  void mark_destroyed() { destroyed_ = true; }
  // Main thread only: reads the window's state back into the mirror (after every operation, and
  // from the backend when the window system changes it).
  void refresh_mirror();
  // The mirror before the window system has told anything (the creation config's values).
  void seed_mirror(WindowMirror mirror);
  // Called first by every operation, on the caller's thread (a recording backend logs it).
  virtual void will_run(std::string_view /*operation*/) {}

  virtual Result<void> show_impl() = 0;
  virtual Result<void> hide_impl() = 0;
  virtual Result<void> minimize_impl() = 0;
  virtual Result<void> unminimize_impl() = 0;
  virtual Result<void> set_focus_impl() = 0;
  virtual Result<void> eval_impl(const std::string& script) = 0;
  // `url` is absolute.
  virtual Result<void> navigate_impl(const std::string& url) = 0;
  virtual Result<void> set_position_impl(Position logical) = 0;
  virtual Result<void> set_size_impl(Size logical) = 0;
  virtual Result<Position> position_impl() = 0;
  virtual Result<Size> size_impl() = 0;
  virtual Result<Size> outer_size_impl() { return size_impl(); }
  virtual Result<bool> is_visible_impl() = 0;
  virtual Result<bool> is_minimized_impl() = 0;
  virtual Result<std::string> url_impl() = 0;
  virtual Result<void> grant_microphone_impl(bool granted) = 0;
  virtual Result<void> set_background_color_impl(const std::string& color) = 0;
  virtual Result<void> set_theme_impl(const std::optional<std::string>& theme) = 0;
  virtual Result<void> destroy_impl() = 0;
  virtual Result<void> start_dragging_impl() { return fail("this window cannot be dragged"); }
  virtual Result<std::uint64_t> native_handle_impl() = 0;
  virtual Result<std::optional<MonitorInfo>> current_monitor_impl() = 0;
  // The scale of the monitor the window is on; 1 before the window system tells.
  virtual Result<double> scale_factor_impl() {
    auto monitor = current_monitor_impl();
    if (!monitor) return std::unexpected(monitor.error());
    return *monitor && (*monitor)->area.scale_factor > 0 ? (*monitor)->area.scale_factor : 1.0;
  }

 private:
  std::string destroyed_message() const;
  // Where a queued operation's outcome goes: a failure is logged, a window destroyed before the
  // operation's turn only noted.
  void report_queued(std::string_view operation, const Result<void>& outcome) const;
  void report_gone(std::string_view operation) const;

  template <typename F>
  Result<void> act(std::string_view operation, F&& body) {
    will_run(operation);
    if (!alive()) return fail(destroyed_message());
    if (loop_.on_main_thread()) {
      Result<void> outcome = body();
      if (alive()) refresh_mirror();
      return outcome;
    }
    // The window stays alive while the task waits in the queue.
    auto keep = weak_from_this().lock();
    loop_.run_on_main([this, keep, operation = std::string(operation), body = std::forward<F>(body)]() mutable {
      if (!alive()) return report_gone(operation);
      Result<void> outcome = body();
      if (alive()) refresh_mirror();
      report_queued(operation, outcome);
    });
    return {};
  }

  template <typename T, typename F, typename R>
  Result<T> query(std::string_view operation, F&& fresh, R&& read) {
    will_run(operation);
    if (!alive()) return fail(destroyed_message());
    if (loop_.on_main_thread()) return fresh();
    std::lock_guard lock(mirror_mutex_);
    return read(mirror_);
  }

  MainLoop& loop_;
  std::string label_;
  std::atomic<bool> destroyed_{false};
  // Guards the mirror's memory only: held for a copy, never over a window system call.
  mutable std::mutex mirror_mutex_;
  WindowMirror mirror_;
};
using WindowPtr = std::shared_ptr<Window>;

}  // namespace fenlo::desktop
