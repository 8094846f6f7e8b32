// A global key watch on X11: raw key events of every keyboard (XInput2), whatever window has the
// focus, reported with Windows virtual-key codes. Keys this process sent itself are marked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <chrono>

#include "base/runtime.hpp"
#include "platform/linux/linux_platform.hpp"

namespace fenlo::platform::linux {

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
  // Stops the watch and waits a bounded time for its thread; a thread that does not end in time
  // is left with what it uses and starts no further key report.
  ~KeyWatch();

  static constexpr std::chrono::seconds kStopBound{2};

 private:
  struct Loop;
  KeyWatch() = default;

  std::shared_ptr<Loop> loop_;  // shared with the thread
  NamedThread thread_;
};

}  // namespace fenlo::platform::linux
