// Foreground activation against user32: the foreground window, SetForegroundWindow and tagged
// SendInput keys.
#pragma once

#ifdef _WIN32

#include "platform/foreground.hpp"

namespace fenlo::platform::windows {

class WindowsForeground final : public ForegroundControl {
 public:
  std::optional<std::uint64_t> foreground_window() override;
  bool set_foreground_window(std::uint64_t window) override;
  void send_keys(std::span<const KeyEvent> keys) override;
};

}  // namespace fenlo::platform::windows

#endif  // _WIN32
