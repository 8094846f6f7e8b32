#ifdef _WIN32

#include "platform/windows/keyboard_hook.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <future>
#include <memory>
#include <thread>

#include "base/log.hpp"

namespace fenlo::platform::windows {
namespace {

// The hook procedure takes no user data, but Windows calls it on the thread that installed the
// hook: the handler lives in that thread's own slot.
thread_local std::function<bool(const HookedKey&)>* hook_handler = nullptr;

LRESULT CALLBACK keyboard_hook_proc(int code, WPARAM message, LPARAM data) {
  if (code < 0 || !hook_handler) return CallNextHookEx(nullptr, code, message, data);
  bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
  bool up = message == WM_KEYUP || message == WM_SYSKEYUP;
  if (!down && !up) return CallNextHookEx(nullptr, code, message, data);
  const auto* record = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
  HookedKey key{static_cast<std::uint16_t>(record->vkCode), down, static_cast<std::uint64_t>(record->dwExtraInfo)};
  if ((*hook_handler)(key)) return 1;
  return CallNextHookEx(nullptr, code, message, data);
}

}  // namespace

bool KeyboardHook::start(std::function<bool(const HookedKey&)> handler) {
  stop();
  // Shared with the thread: it may still be inside set_value when start() has returned.
  auto ready = std::make_shared<std::promise<bool>>();
  auto installed = ready->get_future();
  thread_ = std::thread([this, ready, handler = std::move(handler)]() mutable {
    auto log = logger("fenlo_lib::win_hotkey");
    hook_handler = &handler;
    // Gives the thread its message queue before anyone may post the quit message to it.
    MSG message;
    PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook_proc, GetModuleHandleW(nullptr), 0);
    if (!hook) {
      log->error("Could not install the Ctrl+Win keyboard hook");
      hook_handler = nullptr;
      ready->set_value(false);
      return;
    }
    thread_id_ = GetCurrentThreadId();
    ready->set_value(true);
    log->info("Ctrl+Win hold-to-talk hook installed");
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    UnhookWindowsHookEx(hook);
    hook_handler = nullptr;
    log->info("Ctrl+Win hook removed");
  });
  bool ok = installed.get();
  if (!ok) thread_.join();
  return ok;
}

void KeyboardHook::stop() {
  if (auto id = thread_id_.exchange(0); id != 0) PostThreadMessageW(id, WM_QUIT, 0, 0);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace fenlo::platform::windows

#endif  // _WIN32
