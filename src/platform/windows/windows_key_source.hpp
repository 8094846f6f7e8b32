// The low-level keyboard hook as the key source of the Ctrl+Win hold-to-talk hook.
#pragma once

#ifdef _WIN32

#include <memory>

#include "hotkey/chord_hook.hpp"
#include "platform/windows/keyboard_hook.hpp"

namespace fenlo::platform::windows {

class WindowsKeySource final : public win_hotkey::KeySource {
 public:
  ~WindowsKeySource() override { stop(); }
  bool start(std::function<bool(const win_hotkey::HookKeyEvent&)> on_key) override {
    return hook_.start([on_key = std::move(on_key)](const HookedKey& key) {
      return on_key({key.vk, key.down, key.extra_info});
    });
  }
  void stop() override { hook_.stop(); }
  bool can_swallow() const override { return true; }

 private:
  KeyboardHook hook_;
};

// The factory CtrlWinHook takes.
inline win_hotkey::KeySourceFactory windows_key_sources() {
  return []() -> std::unique_ptr<win_hotkey::KeySource> { return std::make_unique<WindowsKeySource>(); };
}

}  // namespace fenlo::platform::windows

#endif  // _WIN32
