// The low-level keyboard hook (WH_KEYBOARD_LL) on a thread of its own, for hold-to-talk keys.
#pragma once

#ifdef _WIN32

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/runtime.hpp"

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

  // Runs `handler` on the hook thread "ctrl-win-hotkey" for every key event; it answers true to
  // swallow the event. The handler must be quick: the system skips a hook that keeps input
  // waiting. Returns once the hook is installed or has failed (false).
  bool start(std::function<bool(const HookedKey&)> handler);
  // Removes the hook and waits at most kStopBound for its thread, so the handler is not called
  // any more once this returns. A thread still inside the handler after that is detached with
  // what it owns and calls no handler again. Called from the handler itself, it does not wait.
  void stop();

  static constexpr std::chrono::seconds kStopBound{2};

  struct State;  // what the hook thread owns (the source file's)

 private:
  std::shared_ptr<State> state_;  // shared with the hook thread
  NamedThread thread_;
};

}  // namespace fenlo::platform::windows

#endif  // _WIN32
