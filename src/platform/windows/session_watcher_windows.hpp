// The end of the session on Windows: a hidden top-level window of class and title
// "FenloSessionWatcher" on the thread "session-end". Windows sends WM_QUERYENDSESSION to every
// top-level window (a message-only window would not hear it) before a logoff, restart or
// shutdown: the window registers the reason "Saving your recording and notes", lets the listener
// save (its query() holds the end off, bounded by the listener), and answers TRUE. WM_ENDSESSION
// TRUE means the session ends now; FALSE means the end was called off.
#pragma once

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/session_end.hpp"

namespace fenlo::platform::windows {

inline constexpr const wchar_t* kSessionWatcherClass = L"FenloSessionWatcher";
inline constexpr const wchar_t* kSessionEndReason = L"Saving your recording and notes";

class WindowsSessionEnd final : public SessionEndSource {
 public:
  WindowsSessionEnd() = default;
  WindowsSessionEnd(const WindowsSessionEnd&) = delete;
  WindowsSessionEnd& operator=(const WindowsSessionEnd&) = delete;
  ~WindowsSessionEnd() override;

  // Starts the thread and waits until its window exists (or could not be made). Once per object.
  Result<void> start(SessionEndListener& listener) override;
  // Closes the window and ends the thread. A query under way is waited for.
  void stop() override;

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(HWND window, UINT message, WPARAM wparam);
  void run(std::promise<Result<void>>& ready);

  std::mutex mutex_;  // guards thread_ and started_
  std::thread thread_;
  bool started_ = false;
  std::atomic<DWORD> thread_id_{0};
  std::atomic<SessionEndListener*> listener_{nullptr};
  // Set by a query, taken by the next WM_ENDSESSION FALSE: only a query that ran is cancelled.
  std::atomic<bool> query_started_{false};
};

}  // namespace fenlo::platform::windows

#endif  // _WIN32
