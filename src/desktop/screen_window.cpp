#include "desktop/screen_window.hpp"

#include <algorithm>

namespace fenlo::desktop {
namespace {

class ScreenWindowOf final : public ScreenWindow {
 public:
  explicit ScreenWindowOf(WindowPtr window) : window_(std::move(window)) {}
  std::optional<ScreenRect> current_monitor() override {
    auto m = window_->current_monitor();
    if (!m || !*m) return std::nullopt;
    scale_ = (*m)->scale_factor > 0 ? (*m)->scale_factor : 1;
    return ScreenRect{static_cast<std::int32_t>((*m)->x), static_cast<std::int32_t>((*m)->y),
                      static_cast<std::uint32_t>((*m)->width), static_cast<std::uint32_t>((*m)->height)};
  }
  std::optional<ScreenSize> outer_size() override { return inner_size(); }
  std::optional<ScreenSize> inner_size() override {
    auto size = window_->size();
    if (!size) return std::nullopt;
    return ScreenSize{static_cast<std::uint32_t>(size->width * scale_),
                      static_cast<std::uint32_t>(size->height * scale_)};
  }
  bool set_inner_size(ScreenSize size) override {
    return window_->set_size({size.width / scale_, size.height / scale_}).has_value();
  }
  bool set_position(std::int32_t x, std::int32_t y) override {
    return window_->set_position({x / scale_, y / scale_}).has_value();
  }

 private:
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
  ScreenSize fitted{std::min(monitor->width, outer->width), std::min(monitor->height, outer->height)};
  // Given as an inner size, so the frame keeps its thickness.
  auto shrink = [](std::uint32_t inner_len, std::uint32_t fitted_len, std::uint32_t outer_len) {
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
