/*
 * Reads and changes the foreground window through user32 and injects keyboard input. Window
 * handles cross the interface as 64-bit integers.
 */
#ifdef _WIN32

#include "platform/windows/windows_foreground.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <vector>

#include "platform/platform.hpp"

namespace fenlo::platform::windows {

std::optional<std::uint64_t> WindowsForeground::foreground_window() {
  HWND window = GetForegroundWindow();
  if (!window) return std::nullopt;
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(window));
}

bool WindowsForeground::set_foreground_window(std::uint64_t window) {
  return SetForegroundWindow(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window))) != FALSE;
}

void WindowsForeground::send_keys(std::span<const KeyEvent> keys) {
  std::vector<INPUT> inputs;
  inputs.reserve(keys.size());
  for (const auto& key : keys) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key.vk;
    input.ki.dwFlags = key.up ? KEYEVENTF_KEYUP : 0;
    // The tag travels with the event as its extra info, so a keyboard hook can tell these keys
    // from typed ones.
    input.ki.dwExtraInfo = kSyntheticKeyTag;
    inputs.push_back(input);
  }
  // One call for the batch keeps other input from landing between its events.
  if (!inputs.empty()) (void)SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

}  // namespace fenlo::platform::windows

#endif  // _WIN32
