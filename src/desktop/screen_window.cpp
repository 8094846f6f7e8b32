/*
 * Shrinks and centres a window that is larger than its monitor in either direction, working in
 * physical pixels. The fitting function reads the monitor, the outer size and the inner size, then
 * sets a smaller inner size and a new position. The adapter beneath it converts to and from the
 * window's logical pixels with a scale that current_monitor() stores, so that call comes first;
 * until then the scale is 1.
 */
#include "desktop/screen_window.hpp"

#include <algorithm>
#include <cmath>

namespace fenlo::desktop {
namespace {

class ScreenWindowOf final : public ScreenWindow {
 public:
  explicit ScreenWindowOf(WindowPtr window) : window_(std::move(window)) {}
  // The monitor's whole rectangle: the window is fitted to the screen, not to its work area.
  std::optional<ScreenRect> current_monitor() override {
    auto m = window_->current_monitor();
    if (!m || !*m) return std::nullopt;
    const Monitor& area = (*m)->area;
    // The conversions multiply and divide by this value, so a scale of zero or less is replaced by
    // 1.
    scale_ = area.scale_factor > 0 ? area.scale_factor : 1;
    return ScreenRect{static_cast<std::int32_t>(area.x), static_cast<std::int32_t>(area.y),
                      static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height)};
  }
  std::optional<ScreenSize> outer_size() override { return physical(window_->outer_size()); }
  std::optional<ScreenSize> inner_size() override { return physical(window_->size()); }
  bool set_inner_size(ScreenSize size) override {
    // Physical to logical: at a scale of 1.5, a width of 1200 is passed on as 800.
    return window_->set_size({size.width / scale_, size.height / scale_}).has_value();
  }
  bool set_position(std::int32_t x, std::int32_t y) override {
    return window_->set_position({x / scale_, y / scale_}).has_value();
  }

 private:
  std::optional<ScreenSize> physical(const Result<Size>& logical) const {
    if (!logical) return std::nullopt;
    // Rounds to the nearest pixel: 801 logical at 1.25 is 1001.25, which gives 1001.
    return ScreenSize{static_cast<std::uint32_t>(std::lround(logical->width * scale_)),
                      static_cast<std::uint32_t>(std::lround(logical->height * scale_))};
  }

  WindowPtr window_;
  double scale_ = 1;
};

}  // namespace

std::unique_ptr<ScreenWindow> screen_window(WindowPtr window) {
  return std::make_unique<ScreenWindowOf>(std::move(window));
}

void keep_window_on_screen(ScreenWindow& window) {
  auto monitor = window.current_monitor();
  auto outer = window.outer_size();
  auto inner = window.inner_size();
  if (!monitor || !outer || !inner) return;
  if (outer->width <= monitor->width && outer->height <= monitor->height) return;
  // Each axis is capped separately, so the centring subtraction cannot wrap below zero. On a
  // 1366x768 monitor, a 1920x700 window becomes 1366x700, offset by 0 and 34.
  ScreenSize fitted{std::min(monitor->width, outer->width), std::min(monitor->height, outer->height)};
  // Given as an inner size, so the frame keeps its thickness.
  auto shrink = [](std::uint32_t inner_len, std::uint32_t fitted_len, std::uint32_t outer_len) {
    // Inner 1900, outer 1920 and fitted 1366 give 1346, keeping the 20 pixels of frame. Signed
    // 64-bit arithmetic lets a frame thicker than the monitor go negative and be clamped to 0.
    std::int64_t len = std::int64_t{inner_len} + fitted_len - outer_len;
    return static_cast<std::uint32_t>(std::max<std::int64_t>(len, 0));
  };
  (void)window.set_inner_size({shrink(inner->width, fitted.width, outer->width),
                               shrink(inner->height, fitted.height, outer->height)});
  (void)window.set_position(
      monitor->x + static_cast<std::int32_t>((monitor->width - fitted.width) / 2),
      monitor->y + static_cast<std::int32_t>((monitor->height - fitted.height) / 2));
}

}  // namespace fenlo::desktop
