#ifdef _WIN32

#include "platform/windows/session_watcher_windows.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/windows/win_thread.hpp"

namespace fenlo::platform::windows {

WindowsSessionEnd::~WindowsSessionEnd() { stop(); }

Result<void> WindowsSessionEnd::start(SessionEndListener& listener) {
  std::lock_guard lock(mutex_);
  if (started_) return fail("the session watcher is already running");
  started_ = true;
  listener_ = &listener;
  std::promise<Result<void>> ready;
  auto answer = ready.get_future();
  try {
    thread_ = start_named_thread("session-end", [this, &ready] { run(ready); });
  } catch (const std::system_error& error) {
    listener_ = nullptr;
    return fail(fmt::format("could not start the session watcher: {}", error.what()));
  }
  Result<void> result = answer.get();
  if (!result) {
    thread_.join();
    listener_ = nullptr;
  }
  return result;
}

void WindowsSessionEnd::stop() {
  std::lock_guard lock(mutex_);
  listener_ = nullptr;
  if (!thread_.joinable()) return;
  // The loop ends on WM_QUIT; a query under way finishes first (its listener is already gone).
  PostThreadMessageW(thread_id_.load(), WM_QUIT, 0, 0);
  // Asked from the listener itself (on the watcher's thread): the loop ends on its own.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

void WindowsSessionEnd::run(std::promise<Result<void>>& ready) {
  thread_id_ = GetCurrentThreadId();
  // Registered once per process; a second registration fails harmlessly and the window's own
  // creation shows a real failure.
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = &WindowsSessionEnd::window_proc;
  window_class.lpszClassName = kSessionWatcherClass;
  RegisterClassW(&window_class);
  // Style 0, never shown: a top-level window, which the session-end broadcast reaches.
  HWND window = CreateWindowExW(0, kSessionWatcherClass, kSessionWatcherClass, 0, 0, 0, 0, 0, nullptr, nullptr,
                                nullptr, nullptr);
  if (!window) {
    logger("fenlo_lib::win_session")->error("[quit] could not watch for Windows logoff/shutdown");
    ready.set_value(fail("could not create the session watcher window"));
    return;
  }
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  // Make sure the thread has a message queue before start() returns, so stop()'s WM_QUIT lands.
  MSG message;
  PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  ready.set_value({});
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  SetWindowLongPtrW(window, GWLP_USERDATA, 0);
  DestroyWindow(window);
}

LRESULT CALLBACK WindowsSessionEnd::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<WindowsSessionEnd*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self && (message == WM_QUERYENDSESSION || message == WM_ENDSESSION)) return self->handle(window, message, wparam);
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT WindowsSessionEnd::handle(HWND window, UINT message, WPARAM wparam) {
  if (message == WM_QUERYENDSESSION) {
    // The answer is not needed: without the reason Windows still waits for this window's answer.
    ShutdownBlockReasonCreate(window, kSessionEndReason);
    if (SessionEndListener* listener = listener_.load()) {
      query_started_ = true;
      listener->query();  // holds the end off until the save is done or its hold lapsed
    }
    return TRUE;
  }
  // WM_ENDSESSION
  if (wparam) {
    ShutdownBlockReasonDestroy(window);
    if (SessionEndListener* listener = listener_.load()) listener->ended();
    return 0;
  }
  if (query_started_.exchange(false)) {
    if (SessionEndListener* listener = listener_.load()) listener->cancelled();
  }
  ShutdownBlockReasonDestroy(window);
  return 0;
}

}  // namespace fenlo::platform::windows

#endif
