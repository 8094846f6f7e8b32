/*
 * Checks keep_window_on_screen with a window that returns scripted geometry and records what it is
 * told to set. A side larger than the monitor is cut to it and the result is centred, while a
 * window that fits, or has no monitor, is left alone. Each case uses a new window, so an empty
 * record means the setter was not called.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "desktop/screen_window.hpp"

namespace fenlo::desktop {
namespace {

class RecordingWindow final : public ScreenWindow {
 public:
  std::optional<ScreenRect> monitor;
  std::optional<ScreenSize> outer, inner;
  std::optional<ScreenSize> new_inner;
  std::optional<std::pair<std::int32_t, std::int32_t>> new_position;

  std::optional<ScreenRect> current_monitor() override { return monitor; }
  std::optional<ScreenSize> outer_size() override { return outer; }
  std::optional<ScreenSize> inner_size() override { return inner; }
  bool set_inner_size(ScreenSize s) override {
    new_inner = s;
    return false;  // failures are ignored: the move still happens
  }
  bool set_position(std::int32_t x, std::int32_t y) override {
    new_position = {x, y};
    return true;
  }
};

TEST(KeepWindowOnScreen, ShrinksAndCentresOnlyOversizedWindows) {
  struct Case {
    std::string label;
    std::optional<ScreenRect> monitor;
    ScreenSize outer, inner;
    std::optional<ScreenSize> new_inner;
    std::optional<std::pair<std::int32_t, std::int32_t>> position;
  };
  // In the first case the frame takes 1000 - 984 = 16 by 800 - 760 = 40. The height is cut to 720,
  // leaving 720 - 40 = 680 inside, and x becomes (1280 - 1000) / 2 = 140. Positions include the
  // monitor's origin, hence 1920, -100 in the second.
  const std::vector<Case> cases = {
      {"taller than the monitor", ScreenRect{0, 0, 1280, 720}, {1000, 800}, {984, 760}, ScreenSize{984, 680},
       std::pair{140, 0}},
      {"second monitor, both too large", ScreenRect{1920, -100, 1281, 721}, {1500, 900}, {1490, 870},
       ScreenSize{1271, 691}, std::pair{1920, -100}},
      {"wider only, odd half rounds down", ScreenRect{0, 0, 800, 601}, {1001, 500}, {1001, 500},
       ScreenSize{800, 500}, std::pair{0, 50}},
      {"fits exactly: untouched", ScreenRect{0, 0, 1280, 720}, {1280, 720}, {1270, 700}, std::nullopt,
       std::nullopt},
      {"no monitor: untouched", std::nullopt, {5000, 5000}, {5000, 5000}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    RecordingWindow w;
    w.monitor = c.monitor;
    w.outer = c.outer;
    w.inner = c.inner;
    keep_window_on_screen(w);
    EXPECT_EQ(w.new_inner, c.new_inner) << c.label;
    EXPECT_EQ(w.new_position, c.position) << c.label;
  }
}

}  // namespace
}  // namespace fenlo::desktop
