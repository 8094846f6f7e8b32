// The X11 key watch as a key source (what the Ctrl+Win hold-to-talk hook listens to).
#pragma once

#include <memory>
#include <string>

#include "platform/key_source.hpp"
#include "platform/linux/x11_key_watch.hpp"

namespace fenlo::platform::linux {

class X11KeySource final : public KeySource {
 public:
  // `display_name` empty: the DISPLAY of the environment.
  explicit X11KeySource(LinuxPlatform& platform, std::string display_name = {})
      : platform_(platform), display_name_(std::move(display_name)) {}
  ~X11KeySource() override { stop(); }

  bool start(std::function<bool(const KeyEvent&)> on_key) override;
  void stop() override;
  // A passive watch sees the events the server already delivered.
  bool can_swallow() const override { return false; }

 private:
  LinuxPlatform& platform_;
  std::string display_name_;
  std::unique_ptr<KeyWatch> watch_;
};

// A fresh watch per start.
KeySourceFactory x11_key_sources(LinuxPlatform& platform, std::string display_name = {});

}  // namespace fenlo::platform::linux
