// A real top-level window with an EDIT control for the Win32 platform tests, and bounded
// message pumping: input sent with SendInput reaches the window only while its thread pumps.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.hpp"
#include "platform/windows/keyboard_hook.hpp"
#include "windows/wide_text.hpp"

namespace fenlo::testing {

// Pumps this thread's messages until `done` answers true or `limit` passes; answers `done` ().
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

inline void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

class TestWindow {
 public:
  explicit TestWindow(const std::wstring& title) {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"FenloPlatformTestWindow";
    RegisterClassW(&window_class);  // a second registration fails harmlessly
    window_ = CreateWindowExW(0, L"FenloPlatformTestWindow", title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                              40, 40, 400, 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!window_) return;
    edit_ = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, 10, 10, 360, 30,
                            window_, nullptr, GetModuleHandleW(nullptr), nullptr);
    ShowWindow(window_, SW_SHOW);
    UpdateWindow(window_);
    pump_for(std::chrono::milliseconds(50));
  }
  ~TestWindow() {
    if (window_) DestroyWindow(window_);
    pump_for(std::chrono::milliseconds(20));
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  bool created() const { return window_ && edit_; }
  HWND hwnd() const { return window_; }
  HWND edit() const { return edit_; }
  std::uint64_t handle() const { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(window_)); }

  // Brings the window forward and gives its EDIT control the keyboard focus.
  // The request is repeated until the focus has stayed with the EDIT control for a moment: the
  // X server may still be handing the focus over from the window of a test that just ended.
  bool activate() {
    auto since = std::chrono::steady_clock::now();
    return pump_until([&] {
      if (!focused()) {
        SetForegroundWindow(window_);
        SetFocus(edit_);
        since = std::chrono::steady_clock::now();
        return false;
      }
      return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(300);
    });
  }
  bool focused() const { return GetForegroundWindow() == window_ && GetFocus() == edit_; }

  std::wstring edit_text() const {
    wchar_t buffer[512] = {};
    int length = GetWindowTextW(edit_, buffer, 512);
    return std::wstring(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
  }

 private:
  HWND window_ = nullptr;
  HWND edit_ = nullptr;
};

// Sends keys the way another program (or the user's keyboard) would: untagged.
inline void send_untagged(std::initializer_list<std::pair<std::uint16_t, bool>> keys) {
  std::vector<INPUT> inputs;
  for (auto [vk, up] : keys) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    inputs.push_back(input);
  }
  SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

// What the hook thread saw, for the test thread to wait on.
class HookLog {
 public:
  void add(const platform::windows::HookedKey& key) {
    std::lock_guard lock(mutex_);
    keys_.push_back(key);
  }
  std::vector<platform::windows::HookedKey> keys() {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  std::vector<platform::windows::HookedKey> of(std::uint16_t vk) {
    auto all = keys();
    std::erase_if(all, [vk](const platform::windows::HookedKey& k) { return k.vk != vk; });
    return all;
  }

 private:
  std::mutex mutex_;
  std::vector<platform::windows::HookedKey> keys_;
};

}  // namespace fenlo::testing
