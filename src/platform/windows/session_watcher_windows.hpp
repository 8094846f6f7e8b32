// The end of the session on Windows: a hidden top-level window of class and title
// "FenloSessionWatcher" on the thread "session-end". Windows sends WM_QUERYENDSESSION to every
// top-level window (a message-only window would not hear it) before a logoff, restart or
// shutdown: the window registers the reason "Saving your recording and notes", lets the listener
// save (its query() holds the end off, bounded by the listener), and answers TRUE. WM_ENDSESSION
// TRUE means the session ends now; FALSE means the end was called off. The thread owns what it
// uses, so a stop that finds it stuck leaves it detached after a bounded join; the listener is
// never called after stop.
#pragma once

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "base/clock.hpp"
#include "base/runtime.hpp"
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
  // Closes the window and ends the thread. A query under way is waited for (the listener bounds
  // it); the thread itself is given kStopJoin.
  void stop() override;

  static constexpr std::chrono::seconds kStopJoin{2};

 private:
  struct Watch;

  std::mutex mutex_;  // guards the fields below
  std::shared_ptr<Watch> watch_;
  NamedThread thread_;
  bool started_ = false;
  SystemClock clock_;  // the bound of a join at stop is real time: the owner is going away
};

}  // namespace fenlo::platform::windows

#endif  // _WIN32
