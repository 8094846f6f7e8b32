// A global key watch on X11: raw key events of every keyboard (XInput2), whatever window has the
// focus, reported with Windows virtual-key codes. Keys this process sent itself are marked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/linux/linux_platform.hpp"

namespace fenlo::platform::linux_x11 {

struct WatchedKey {
  std::uint16_t vk = 0;  // 0xFF for keys without a code of their own here
  bool down = false;
  bool synthetic = false;
};

class KeyWatch {
 public:
  // `on_key` runs on the watch's own thread. Null when XInput2 is missing.
  static std::unique_ptr<KeyWatch> start(LinuxPlatform& platform, std::function<void(const WatchedKey&)> on_key,
                                         const std::string& display_name = {});
  ~KeyWatch();

 private:
  KeyWatch() = default;
  void loop();

  LinuxPlatform* platform_ = nullptr;
  std::function<void(const WatchedKey&)> on_key_;
  XDisplay* display_ = nullptr;
  int xi_opcode_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace fenlo::platform::linux_x11
