// The low-level keyboard hook (WH_KEYBOARD_LL) on a thread of its own, for hold-to-talk keys.
#pragma once

#ifdef _WIN32

#include <atomic>
#include <cstdint>
#include <functional>

namespace fenlo::platform::windows {

struct HookedKey {
  std::uint16_t vk = 0;
  bool down = false;
  std::uint64_t extra_info = 0;
};

class KeyboardHook {
 public:
  // Runs `handler` on the hook thread for every key event; it answers true to swallow the event.
  // Returns once the hook is installed or has failed (false).
  bool start(std::function<bool(const HookedKey&)> handler);
  // Ends the hook thread without waiting for it.
  void stop();
  ~KeyboardHook() { stop(); }

 private:
  std::atomic<std::uint32_t> thread_id_{0};
};

}  // namespace fenlo::platform::windows

#endif  // _WIN32
