#ifdef _WIN32

#include "platform/windows/session_watcher_windows.hpp"

#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"

namespace fenlo::platform::windows {

// What the thread uses, shared with it. The listener is called only under its mutex, and stop
// clears it there, so a thread that outlives its stop never calls it.
struct WindowsSessionEnd::Watch {
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(HWND window, UINT message, WPARAM wparam);
  void run(std::promise<Result<void>>& ready);
  // Calls `call` with the listener unless stop has cleared it.
  template <typename Call>
  void with_listener(Call&& call) {
    std::lock_guard lock(listener_mutex);
    if (listener) call(*listener);
  }

  std::atomic<DWORD> thread_id{0};
  std::mutex listener_mutex;
  SessionEndListener* listener = nullptr;
  // Set by a query, taken by the next WM_ENDSESSION FALSE: only a query that ran is cancelled.
  std::atomic<bool> query_started{false};
};

WindowsSessionEnd::~WindowsSessionEnd() { stop(); }

Result<void> WindowsSessionEnd::start(SessionEndListener& listener) {
  std::lock_guard lock(mutex_);
  if (started_) return fail("the session watcher is already running");
  started_ = true;
  auto watch = std::make_shared<Watch>();
  watch->listener = &listener;
  auto ready = std::make_shared<std::promise<Result<void>>>();
  auto answer = ready->get_future();
  try {
    thread_ = NamedThread("session-end", nullptr, [watch, ready](std::stop_token) { watch->run(*ready); });
  } catch (const std::system_error& error) {
    return fail(fmt::format("could not start the session watcher: {}", error.what()));
  }
  Result<void> result = answer.get();
  if (!result) {
    (void)thread_.join_for(clock_, kStopJoin, *logger("fenlo_lib::win_session"), "[quit] the session watcher");
    return result;
  }
  watch_ = std::move(watch);
  return result;
}

void WindowsSessionEnd::stop() {
  std::lock_guard lock(mutex_);
  if (!watch_) return;
  auto watch = std::move(watch_);
  // The loop ends on WM_QUIT.
  PostThreadMessageW(watch->thread_id.load(), WM_QUIT, 0, 0);
  // Asked from the listener itself (on the watcher's thread, inside its call): the loop ends on
  // its own once the call returns.
  if (watch->thread_id.load() == GetCurrentThreadId()) {
    watch->listener = nullptr;  // this thread holds the listener's mutex: written by its owner
    thread_.detach();
    return;
  }
  {
    // Waits for a query under way: the listener bounds its own hold.
    std::lock_guard guard(watch->listener_mutex);
    watch->listener = nullptr;
  }
  (void)thread_.join_for(clock_, kStopJoin, *logger("fenlo_lib::win_session"), "[quit] the session watcher");
}

void WindowsSessionEnd::Watch::run(std::promise<Result<void>>& ready) {
  thread_id = GetCurrentThreadId();
  // Registered once per process; a second registration fails harmlessly and the window's own
  // creation shows a real failure.
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = &Watch::window_proc;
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

LRESULT CALLBACK WindowsSessionEnd::Watch::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<Watch*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self && (message == WM_QUERYENDSESSION || message == WM_ENDSESSION)) return self->handle(window, message, wparam);
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT WindowsSessionEnd::Watch::handle(HWND window, UINT message, WPARAM wparam) {
  if (message == WM_QUERYENDSESSION) {
    // The answer is not needed: without the reason Windows still waits for this window's answer.
    ShutdownBlockReasonCreate(window, kSessionEndReason);
    with_listener([this](SessionEndListener& listener) {
      query_started = true;
      listener.query();  // holds the end off until the save is done or its hold lapsed
    });
    return TRUE;
  }
  // WM_ENDSESSION
  if (wparam) {
    ShutdownBlockReasonDestroy(window);
    with_listener([](SessionEndListener& listener) { listener.ended(); });
    return 0;
  }
  if (query_started.exchange(false)) {
    with_listener([](SessionEndListener& listener) { listener.cancelled(); });
  }
  ShutdownBlockReasonDestroy(window);
  return 0;
}

}  // namespace fenlo::platform::windows

#endif
