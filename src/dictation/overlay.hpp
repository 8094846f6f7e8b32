// The dictation overlay: a small always-on-top window at the bottom centre of the work area that
// never takes the keyboard focus. A pill while recording, an alert for notices; hidden in two
// steps (the page transparent at once, the window 50 ms later unless a show came in between).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "desktop/desktop.hpp"
#include "app/window_state.hpp"

namespace fenlo::dictation {

inline constexpr std::string_view kOverlayLabel = "dictation-overlay";
inline constexpr std::string_view kOverlayRoute = "/overlay.html#/dictation-overlay";
inline constexpr desktop::Size kAlertSize{420, 88};
inline constexpr desktop::Size kPillSize{120, 40};
inline constexpr double kBottomMargin = 12;
inline constexpr std::string_view kHideScript = "document.documentElement.style.opacity='0'";
inline constexpr std::string_view kShowScript = "document.documentElement.style.opacity=''";

struct OverlayPlacement {
  desktop::Position logical;
  long physical_x = 0;
  long physical_y = 0;
};

// Bottom centre of the work area, 12 logical pixels above its bottom edge, never left of or above
// the work area.
OverlayPlacement overlay_placement(const desktop::Monitor& monitor, double width, double height);

desktop::WindowConfig overlay_window_config();

class DictationOverlay {
 public:
  DictationOverlay(desktop::App& app, app::WindowState& windows);

  void ensure_dictation_overlay();
  // Main thread.
  void show_dictation_overlay_alert(const std::string& event, const desktop::json& payload);
  void show_dictation_overlay_pill();
  // Any thread: every hide asked for before gives way, and the show is queued for the main thread.
  void post_dictation_overlay_pill();
  void post_dictation_overlay_alert(std::string event, desktop::json payload);
  // Any thread; queued for the main thread in call order with the shows, returns at once.
  void hide_dictation_overlay();

  void position_dictation_overlay(desktop::Window& window, double width, double height);
  void keep_dictation_overlay_positioned(double width, double height);
  void show_dictation_overlay_window();
  void hide_dictation_overlay_window();

 private:
  void show_at(desktop::Size size);

  // Moved on by every posted show and every hide when asked for; a queued or delayed hide acts
  // only if it still holds its tag.
  std::atomic<std::uint64_t> hide_generation_{0};

  desktop::App& app_;
  app::WindowState& windows_;
};

}  // namespace fenlo::dictation
