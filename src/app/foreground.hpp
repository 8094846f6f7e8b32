// Bringing one of our windows to the foreground when the window system refuses a plain request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "desktop/desktop.hpp"
#include "platform/foreground.hpp"
#include "platform/platform.hpp"

namespace fenlo::app {

// The interface lives in the platform layer, whose Windows backend implements it; the rules
// built on it live here.
using platform::ForegroundControl;

// A key no keyboard layout assigns: pressing it makes this process the last one with input, which
// lets its foreground request through.
inline constexpr std::uint16_t kUnassignedVirtualKey = 0xE8;

// Swallows every failure: a window without a native handle, a refused request, refused input.
// Runs on the main thread (queued behind the window's earlier operations when called elsewhere);
// `control` must outlive the main loop's queue.
void force_foreground_window(desktop::Window& window, ForegroundControl& control);

// For backends with nothing to activate against (tests that do not look at the foreground).
class NoForeground final : public ForegroundControl {
 public:
  std::optional<std::uint64_t> foreground_window() override { return std::nullopt; }
  bool set_foreground_window(std::uint64_t) override { return true; }
  void send_keys(std::span<const platform::KeyEvent>) override {}
};

// Foreground activation on the platform layer. The layer has no activation request of its own
// (only Windows calls it SetForegroundWindow), so the backend's is handed in.
class PlatformForeground final : public ForegroundControl {
 public:
  using Activate = std::function<bool(platform::NativeWindow)>;
  PlatformForeground(platform::Platform& platform, Activate activate)
      : platform_(platform), activate_(std::move(activate)) {}
  std::optional<std::uint64_t> foreground_window() override { return platform_.foreground_window(); }
  bool set_foreground_window(std::uint64_t window) override { return activate_ && activate_(window); }
  void send_keys(std::span<const platform::KeyEvent> keys) override { (void)platform_.send_keys(keys); }

 private:
  platform::Platform& platform_;
  Activate activate_;
};

}  // namespace fenlo::app
