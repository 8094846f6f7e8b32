// Keeping a window on its monitor: a window larger than the monitor (a smaller screen than the
// one it was last sized on) is shrunk and centred there. Physical pixels throughout.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "desktop/window.hpp"

namespace fenlo::desktop {

// Sizes and positions in physical pixels.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct ScreenSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

// A window as the on-screen fit sees it: physical pixels of the monitor it is on.
class ScreenWindow {
 public:
  virtual ~ScreenWindow() = default;
  virtual std::optional<ScreenRect> current_monitor() = 0;
  virtual std::optional<ScreenSize> outer_size() = 0;
  virtual std::optional<ScreenSize> inner_size() = 0;
  virtual bool set_inner_size(ScreenSize size) = 0;
  virtual bool set_position(std::int32_t x, std::int32_t y) = 0;
};

// Shrinks a window larger than its monitor to the monitor and centres it there; a window that
// fits is left alone wherever it is.
void keep_window_on_screen(ScreenWindow& window);

// `window` in physical pixels of the monitor it is on.
std::unique_ptr<ScreenWindow> screen_window(WindowPtr window);

}  // namespace fenlo::desktop
