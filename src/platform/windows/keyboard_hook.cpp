#ifdef _WIN32

#include "platform/windows/keyboard_hook.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <future>
#include <memory>

#include "base/clock.hpp"
#include "base/log.hpp"

namespace fenlo::platform::windows {

// What the hook thread touches: its own, so a thread detached by a stop that gave up on it uses
// nothing of the hook object.
struct KeyboardHook::State {
  std::function<bool(const HookedKey&)> handler;
  std::atomic<bool> stopping{false};
  std::atomic<DWORD> thread_id{0};
};

namespace {

// The hook procedure takes no user data, but Windows calls it on the thread that installed the
// hook: the state lives in that thread's own slot.
thread_local KeyboardHook::State* hook_state = nullptr;

LRESULT CALLBACK keyboard_hook_proc(int code, WPARAM message, LPARAM data) {
  if (code < 0 || !hook_state || hook_state->stopping) return CallNextHookEx(nullptr, code, message, data);
  bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
  bool up = message == WM_KEYUP || message == WM_SYSKEYUP;
  if (!down && !up) return CallNextHookEx(nullptr, code, message, data);
  const auto* record = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
  HookedKey key{static_cast<std::uint16_t>(record->vkCode), down, static_cast<std::uint64_t>(record->dwExtraInfo)};
  if (hook_state->handler(key)) return 1;
  return CallNextHookEx(nullptr, code, message, data);
}

}  // namespace

bool KeyboardHook::start(std::function<bool(const HookedKey&)> handler) {
  stop();
  auto state = std::make_shared<State>();
  state->handler = std::move(handler);
  // Shared with the thread: it may still be inside set_value when start() has returned.
  auto ready = std::make_shared<std::promise<bool>>();
  auto installed = ready->get_future();
  thread_ = NamedThread("ctrl-win-hotkey", nullptr, [state, ready](std::stop_token) {
    auto log = logger("fenlo_lib::win_hotkey");
    hook_state = state.get();
    // Gives the thread its message queue before anyone may post the quit message to it.
    MSG message;
    PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook_proc, GetModuleHandleW(nullptr), 0);
    if (!hook) {
      log->error("Could not install the Ctrl+Win keyboard hook");
      hook_state = nullptr;
      ready->set_value(false);
      return;
    }
    state->thread_id = GetCurrentThreadId();
    ready->set_value(true);
    log->info("Ctrl+Win hold-to-talk hook installed");
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    UnhookWindowsHookEx(hook);
    hook_state = nullptr;
    log->info("Ctrl+Win hook removed");
  });
  const bool ok = installed.get();
  if (ok) {
    state_ = std::move(state);
  } else {
    // It ends right after its answer.
    SystemClock clock;
    (void)thread_.join_for(clock, kStopBound, *logger("fenlo_lib::win_hotkey"), "[ctrl-win] keyboard hook thread");
  }
  return ok;
}

void KeyboardHook::stop() {
  if (!state_) return;
  const auto state = std::move(state_);
  state->stopping = true;
  const DWORD id = state->thread_id;
  PostThreadMessageW(id, WM_QUIT, 0, 0);
  if (id == GetCurrentThreadId()) {
    thread_.detach();  // the handler asked: its thread ends once it returns
    return;
  }
  // Real time: the hook goes away with the app or its key source, which have no clock of their own.
  SystemClock clock;
  (void)thread_.join_for(clock, kStopBound, *logger("fenlo_lib::win_hotkey"), "[ctrl-win] keyboard hook thread");
}

}  // namespace fenlo::platform::windows

#endif  // _WIN32
