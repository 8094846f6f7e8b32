// A window and its single webview, as every backend offers it. The public operations are
// written once here: each checks the window is still alive, hops to the main thread (waiting a
// bounded time for the answer when called from elsewhere) and only there calls the backend's
// protected `*_impl`. So the GTK backend users run and the headless one unit tests run obey the
// same thread rule, and app-relative URLs are resolved the same way on both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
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

// A monitor's work area in physical pixels and its scale factor.
struct Monitor {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale_factor = 1;
};

// A monitor as pages list it: its whole rectangle and its work area (without panels), both in
// physical pixels with the monitor's scale factor.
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

// How long a caller off the main thread waits for a window operation's answer. A main loop that
// does not answer in time is reported, never waited for without end.
inline constexpr std::chrono::seconds kMainThreadAnswerBound{5};

// Every operation may be called from any thread and answers its outcome; every operation of a
// destroyed window fails.
class Window : public std::enable_shared_from_this<Window> {
 public:
  virtual ~Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  std::string label() const { return label_; }
  Result<void> show() { return run<void>("show", [this] { return show_impl(); }); }
  Result<void> hide() { return run<void>("hide", [this] { return hide_impl(); }); }
  Result<void> minimize() { return run<void>("minimize", [this] { return minimize_impl(); }); }
  Result<void> unminimize() { return run<void>("unminimize", [this] { return unminimize_impl(); }); }
  Result<void> set_focus() { return run<void>("set_focus", [this] { return set_focus_impl(); }); }
  Result<void> eval(std::string_view script) {
    return run<void>("eval", [this, text = std::string(script)] { return eval_impl(text); });
  }
  // `url` app-relative ("/#/settings") or absolute.
  Result<void> navigate(std::string_view url) {
    return run<void>("navigate", [this, target = resolve_page_url(url)] { return navigate_impl(target); });
  }
  Result<void> set_position(Position logical) {
    return run<void>("set_position", [this, logical] { return set_position_impl(logical); });
  }
  Result<void> set_size(Size logical) {
    return run<void>("set_size", [this, logical] { return set_size_impl(logical); });
  }
  Result<Position> position() { return run<Position>("position", [this] { return position_impl(); }); }
  Result<Size> size() { return run<Size>("size", [this] { return size_impl(); }); }
  Result<bool> is_visible() { return run<bool>("is_visible", [this] { return is_visible_impl(); }); }
  Result<bool> is_minimized() { return run<bool>("is_minimized", [this] { return is_minimized_impl(); }); }
  // The address of the page the webview shows now.
  Result<std::string> url() { return run<std::string>("url", [this] { return url_impl(); }); }
  // Lets the page open the microphone (getUserMedia) when it belongs to the app's origin.
  Result<void> grant_microphone(bool granted) {
    return run<void>("grant_microphone", [this, granted] { return grant_microphone_impl(granted); });
  }
  // The colour behind the page (a CSS colour); an unreadable colour is refused.
  Result<void> set_background_color(std::string_view color) {
    return run<void>("set_background_color",
                     [this, c = std::string(color)] { return set_background_color_impl(c); });
  }
  // "light" or "dark", or no value to follow the system; the theme applies to every window.
  Result<void> set_theme(std::optional<std::string> theme) {
    return run<void>("set_theme", [this, t = std::move(theme)] { return set_theme_impl(t); });
  }
  // Destroys the window (no close request is raised).
  Result<void> destroy() { return run<void>("destroy", [this] { return destroy_impl(); }); }
  // Moves the window with the pointer while its primary button stays down, as a title bar
  // does; for windows without one (the dictation pill).
  Result<void> start_dragging() { return run<void>("start_dragging", [this] { return start_dragging_impl(); }); }
  // The window system's own id of the window (an X11 window id here, an HWND on Windows).
  Result<std::uint64_t> native_handle() {
    return run<std::uint64_t>("native_handle", [this] { return native_handle_impl(); });
  }
  // The monitor the window is on; none when the window system does not tell (not yet mapped).
  Result<std::optional<Monitor>> current_monitor() {
    return run<std::optional<Monitor>>("current_monitor", [this] { return current_monitor_impl(); });
  }

  // Physical pixels per logical pixel of the window (that of its monitor).
  Result<double> scale_factor() { return run<double>("scale_factor", [this] { return scale_factor_impl(); }); }

  bool alive() const { return !destroyed_.load(); }

 protected:
  Window(MainLoop& loop, std::string label) : loop_(loop), label_(std::move(label)) {}
  // From the backend's own destroy notification: every later operation fails.
  void mark_destroyed() { destroyed_ = true; }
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
  virtual Result<bool> is_visible_impl() = 0;
  virtual Result<bool> is_minimized_impl() = 0;
  virtual Result<std::string> url_impl() = 0;
  virtual Result<void> grant_microphone_impl(bool granted) = 0;
  virtual Result<void> set_background_color_impl(const std::string& color) = 0;
  virtual Result<void> set_theme_impl(const std::optional<std::string>& theme) = 0;
  virtual Result<void> destroy_impl() = 0;
  virtual Result<void> start_dragging_impl() { return fail("this window cannot be dragged"); }
  virtual Result<std::uint64_t> native_handle_impl() = 0;
  virtual Result<std::optional<Monitor>> current_monitor_impl() = 0;
  // The scale of the monitor the window is on; 1 before the window system tells.
  virtual Result<double> scale_factor_impl() {
    auto monitor = current_monitor_impl();
    if (!monitor) return std::unexpected(monitor.error());
    return *monitor && (*monitor)->scale_factor > 0 ? (*monitor)->scale_factor : 1.0;
  }

 private:
  template <typename T, typename F>
  Result<T> run(std::string_view operation, F&& body) {
    will_run(operation);
    auto checked = [this, body = std::forward<F>(body)]() mutable -> Result<T> {
      if (!alive()) return fail(fmt::format("window {} was destroyed", label_));
      return body();
    };
    if (loop_.on_main_thread()) return checked();
    // The window stays alive while the task waits in the queue, even if its caller gave up.
    auto keep = weak_from_this().lock();
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto answer = promise->get_future();
    loop_.run_on_main([keep, promise, checked = std::move(checked)]() mutable { promise->set_value(checked()); });
    if (answer.wait_for(kMainThreadAnswerBound) != std::future_status::ready) {
      return fail("The event loop did not answer in time");
    }
    return answer.get();
  }

  MainLoop& loop_;
  std::string label_;
  std::atomic<bool> destroyed_{false};
};
using WindowPtr = std::shared_ptr<Window>;

}  // namespace fenlo::desktop
