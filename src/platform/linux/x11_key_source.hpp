// The X11 key watch as the key source of the Ctrl+Win hold-to-talk hook.
#pragma once

#include <memory>
#include <string>

#include "hotkey/chord_hook.hpp"
#include "platform/linux/x11_key_watch.hpp"

namespace fenlo::platform::linux_x11 {

class X11KeySource final : public win_hotkey::KeySource {
 public:
  // `display_name` empty: the DISPLAY of the environment.
  explicit X11KeySource(LinuxPlatform& platform, std::string display_name = {})
      : platform_(platform), display_name_(std::move(display_name)) {}
  ~X11KeySource() override { stop(); }

  bool start(std::function<bool(const win_hotkey::HookKeyEvent&)> on_key) override;
  void stop() override;
  // A passive watch sees the events the server already delivered.
  bool can_swallow() const override { return false; }

 private:
  LinuxPlatform& platform_;
  std::string display_name_;
  std::unique_ptr<KeyWatch> watch_;
};

// The factory CtrlWinHook takes.
win_hotkey::KeySourceFactory x11_key_sources(LinuxPlatform& platform, std::string display_name = {});

}  // namespace fenlo::platform::linux_x11
