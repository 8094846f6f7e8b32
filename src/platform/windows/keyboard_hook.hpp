// The low-level keyboard hook (WH_KEYBOARD_LL) on a thread of its own, for hold-to-talk keys.
#pragma once

#ifdef _WIN32

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace fenlo::platform::windows {

struct HookedKey {
  std::uint16_t vk = 0;
  bool down = false;
  std::uint64_t extra_info = 0;
};

class KeyboardHook {
 public:
  KeyboardHook() = default;
  KeyboardHook(const KeyboardHook&) = delete;
  KeyboardHook& operator=(const KeyboardHook&) = delete;
  ~KeyboardHook() { stop(); }

  // Runs `handler` on the hook thread for every key event; it answers true to swallow the event.
  // The handler must be quick: the system skips a hook that keeps input waiting. Returns once
  // the hook is installed or has failed (false).
  bool start(std::function<bool(const HookedKey&)> handler);
  // Removes the hook and waits for its thread, so the handler is not called any more once this
  // returns (called from the handler itself, it does not wait).
  void stop();

 private:
  std::thread thread_;
  std::atomic<std::uint32_t> thread_id_{0};
};

}  // namespace fenlo::platform::windows

#endif  // _WIN32
