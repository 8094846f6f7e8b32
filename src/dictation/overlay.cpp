/*
 * Creates, sizes, places, shows and hides the overlay window. The post functions and
 * hide_dictation_overlay queue their work for the main thread and move hide_generation_ on at the
 * moment of the call, so a queued hide can tell that a later request has overtaken it. Each show
 * goes through show_at, which makes sure the window exists, makes the page opaque, sets the size,
 * places the window and only then shows it. A second counter, kept in the shared window state,
 * gives each placement its own tag.
 */
#include "dictation/overlay.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "app/overlay_tasks.hpp"

namespace fenlo::dictation {
namespace {

constexpr std::chrono::milliseconds kHideDelay{50};

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::dictation"); }

}  // namespace

// Works in logical pixels and converts back at the end. A 1920 by 1040 area at origin 0 and scale
// 1.25 is 1536 by 832 logical; a 120 by 40 pill then lands at x (1536 - 120) / 2 = 708 and y 832 -
// 40 - 12 = 780, which is 885 and 975 in physical pixels.
OverlayPlacement overlay_placement(const desktop::Monitor& m, double w, double h) {
  // A zero or negative scale counts as 1, which keeps the divisions below valid.
  const double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
  const double x = m.x / s + std::max(0.0, (m.width / s - w) / 2);
  const double y = m.y / s + std::max(0.0, m.height / s - h - kBottomMargin);
  return {{x, y}, std::lround(x * s), std::lround(y * s)};
}

desktop::WindowConfig overlay_window_config() {
  desktop::WindowConfig c;
  c.label = std::string(kOverlayLabel);
  c.url = std::string(kOverlayRoute);
  c.title = "";
  c.width = kAlertSize.width;
  c.height = kAlertSize.height;
  c.resizable = false;
  c.decorations = false;
  c.transparent = true;
  c.always_on_top = true;
  c.skip_taskbar = true;
  // Starts hidden at the alert size; show_at sets the real size and position before the window is
  // first seen.
  c.visible = false;
  c.focus = false;
  c.focusable = false;
  return c;
}

DictationOverlay::DictationOverlay(desktop::App& app, app::WindowState& windows) : app_(app), windows_(windows) {}

void DictationOverlay::ensure_dictation_overlay() {
  // An existing window is left as it is. A failed creation is only logged, and since show_at comes
  // through here too, the next show tries again.
  if (app_.get_window(kOverlayLabel)) return;
  log()->info("Creating overlay panel (first use)...");
  auto created = app_.create_window(overlay_window_config());
  if (created) {
    log()->info("Overlay window created successfully");
  } else {
    log()->error("Failed to create overlay window: {}", created.error());
  }
}

void DictationOverlay::show_at(desktop::Size size) {
  ensure_dictation_overlay();
  if (auto window = app_.get_window(kOverlayLabel)) {
    (void)window->eval(kShowScript);
    (void)window->set_size(size);
    // Placed at the size the window took, which the window system may have bounded.
    const auto taken = window->size();
    // Falls back to the size asked for when the window reports none or an empty one, since
    // centring depends on the real width.
    const desktop::Size placed = taken && taken->width > 0 && taken->height > 0 ? *taken : size;
    keep_dictation_overlay_positioned(placed.width, placed.height);
  }
  show_dictation_overlay_window();
}

void DictationOverlay::show_dictation_overlay_alert(const std::string& event,
                                                    const desktop::json& payload) {
  show_at(kAlertSize);
  (void)app_.emit(event, payload);
}

void DictationOverlay::show_dictation_overlay_pill() { show_at(kPillSize); }

void DictationOverlay::post_dictation_overlay_pill() {
  hide_generation_.fetch_add(1);
  app_.run_on_main([this] { show_dictation_overlay_pill(); });
}

void DictationOverlay::post_dictation_overlay_alert(std::string event, desktop::json payload) {
  hide_generation_.fetch_add(1);
  app_.run_on_main([this, event = std::move(event), payload = std::move(payload)] {
    show_dictation_overlay_alert(event, payload);
  });
}

void DictationOverlay::keep_dictation_overlay_positioned(double width, double height) {
  // Identifies this placement: a later placement or a hide moves the counter past the tag, which
  // marks this one as outdated.
  const std::uint64_t tag = windows_.dictation_overlay_generation.fetch_add(1) + 1;
  auto window = app_.get_window(kOverlayLabel);
  if (!window) return;
  position_dictation_overlay(*window, width, height);
  app::keep_dictation_overlay_placed(
      app_, windows_, window, tag, width, height,
      [this](desktop::Window& w, double pw, double ph) { position_dictation_overlay(w, pw, ph); });
}

void DictationOverlay::position_dictation_overlay(desktop::Window& window, double width,
                                                  double height) {
  // Placed within the work area, above the panels.
  std::optional<desktop::Monitor> monitor;
  // Prefers the monitor the window is on, then the primary one. With neither, the window stays
  // where it is.
  if (auto on_window = window.current_monitor(); on_window && *on_window) monitor = (*on_window)->work_area;
  if (!monitor) monitor = app_.primary_monitor();
  if (!monitor) return;
  const auto target = overlay_placement(*monitor, width, height);
  if (auto current = window.position()) {
    const double s = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
    // Compared in whole physical pixels, so a logical difference too small to move the window does
    // not cause a new move. At scale 1.25 a window at 708.3 rounds to 885, the same as a target of
    // 708.
    if (std::lround(current->x * s) == target.physical_x &&
        std::lround(current->y * s) == target.physical_y) {
      return;
    }
  }
  (void)window.set_position(target.logical);
}

void DictationOverlay::show_dictation_overlay_window() {
  if (auto window = app_.get_window(kOverlayLabel)) (void)window->show();
}

void DictationOverlay::hide_dictation_overlay_window() {
  if (auto window = app_.get_window(kOverlayLabel)) (void)window->hide();
}

void DictationOverlay::hide_dictation_overlay() {
  windows_.dictation_overlay_generation.fetch_add(1);
  // The tag is taken now, in call order with the shows' own; both steps are queued behind the
  // shows posted before them and never waited for, so a caller on a runtime thread does not
  // stall on the main loop. A show asked for later moves the generation on and wins over both.
  const std::uint64_t tag = hide_generation_.fetch_add(1) + 1;
  app_.run_on_main([this, tag] {
    if (hide_generation_.load() != tag) return;
    if (auto window = app_.get_window(kOverlayLabel)) (void)window->eval(kHideScript);
  });
  // Suppose this hide took tag 7 and a pill is posted 20 ms later: the generation becomes 8, so
  // this step leaves the window alone, and the show's script undoes the transparency set by the
  // first step.
  app_.run_on_main_after(kHideDelay, [this, tag] {
    if (hide_generation_.load() == tag) hide_dictation_overlay_window();
  });
}

}  // namespace fenlo::dictation
