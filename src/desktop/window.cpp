/*
 * Moves work onto the main loop and maintains the mirror that other threads read. refresh_mirror()
 * starts from the current mirror, overwrites what the backend can answer and stores the result;
 * the report functions log how queued operations ended.
 */
#include "desktop/window.hpp"

#include <cassert>

#include <fmt/format.h>

#include "base/log.hpp"

namespace fenlo::desktop {

void Window::on_main(std::function<void(Window&)> task) {
  if (loop_.on_main_thread()) return task(*this);
  // The captured shared pointer keeps `this` valid until the task has run.
  loop_.run_on_main([keep = weak_from_this().lock(), this, task = std::move(task)] { task(*this); });
}

void Window::refresh_mirror() {
  // The backend's readings are the main thread's alone.
  assert(loop_.on_main_thread());
  WindowMirror next;
  {
    std::lock_guard lock(mirror_mutex_);
    next = mirror_;
  }
  // A reading the window system cannot give yet keeps the last one it gave.
  if (auto visible = is_visible_impl()) next.visible = *visible;
  if (auto minimized = is_minimized_impl()) next.minimized = *minimized;
  if (auto position = position_impl()) next.position = *position;
  if (auto size = size_impl()) next.size = *size;
  if (auto outer = outer_size_impl()) next.outer_size = *outer;
  if (auto url = url_impl()) next.url = std::move(*url);
  if (auto handle = native_handle_impl()) next.native_handle = *handle;
  if (auto monitor = current_monitor_impl()) next.monitor = *monitor;
  if (auto scale = scale_factor_impl()) next.scale_factor = *scale;
  // Replaced as a whole under the lock, so a reader cannot see a new position beside an old size.
  std::lock_guard lock(mirror_mutex_);
  mirror_ = std::move(next);
}

void Window::seed_mirror(WindowMirror mirror) {
  // Overwrites every field, so it belongs before the first refresh.
  std::lock_guard lock(mirror_mutex_);
  mirror_ = std::move(mirror);
}

std::string Window::destroyed_message() const { return fmt::format("window {} was destroyed", label_); }

void Window::report_queued(std::string_view operation, const Result<void>& outcome) const {
  // The caller was already answered with success when the operation was queued, so a later failure
  // shows only in this log.
  if (!outcome) logger("fenlo_lib::desktop")->warn("[window] {}.{} failed: {}", label_, operation, outcome.error());
}

void Window::report_gone(std::string_view operation) const {
  logger("fenlo_lib::desktop")->debug("[window] {}.{} skipped: the window was destroyed before its turn", label_, operation);
}

}  // namespace fenlo::desktop
