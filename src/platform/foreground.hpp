// What bringing one of our windows to the foreground needs of the operating system, for when the
// window system refuses a plain request: the foreground window, the activation request and tagged
// keystrokes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/platform.hpp"

namespace fenlo::platform {

class ForegroundControl {
 public:
  virtual ~ForegroundControl() = default;
  virtual std::optional<NativeWindow> foreground_window() = 0;
  virtual bool set_foreground_window(NativeWindow window) = 0;
  // Sends the keys in one go, each tagged as this program's own synthetic input.
  virtual void send_keys(std::span<const KeyEvent> keys) = 0;
};

}  // namespace fenlo::platform
