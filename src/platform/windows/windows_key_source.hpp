// The low-level keyboard hook as a key source (what the Ctrl+Win hold-to-talk hook listens to).
#pragma once

#ifdef _WIN32

#include <memory>

#include "platform/key_source.hpp"
#include "platform/windows/keyboard_hook.hpp"

namespace fenlo::platform::windows {

class WindowsKeySource final : public KeySource {
 public:
  ~WindowsKeySource() override { stop(); }
  bool start(std::function<bool(const KeyEvent&)> on_key) override {
    return hook_.start([on_key = std::move(on_key)](const HookedKey& key) {
      return on_key(KeyEvent{.vk = key.vk, .up = !key.down, .tag = key.extra_info});
    });
  }
  void stop() override { hook_.stop(); }
  bool can_swallow() const override { return true; }

 private:
  KeyboardHook hook_;
};

// A fresh hook per start.
inline KeySourceFactory windows_key_sources() {
  return []() -> std::unique_ptr<KeySource> { return std::make_unique<WindowsKeySource>(); };
}

}  // namespace fenlo::platform::windows

#endif  // _WIN32
