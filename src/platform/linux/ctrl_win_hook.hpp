// Hold-to-talk on Ctrl+Win on an X11 desktop: the X11 key watch feeds the chord decisions, and
// the decisions become the dictation's tasks. X11 cannot swallow a key, so the Win release that
// the decisions replace still reaches other clients; the tagged filler keys go out all the same.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/linux/linux_platform.hpp"
#include "win_hotkey.hpp"

namespace fenlo::platform::linux_x11 {

class KeyWatch;

class CtrlWinHook {
 public:
  // Each runs on the key watch's thread and must not block: hand the work to the runtime.
  struct Tasks {
    std::function<void()> press;    // a clean chord began
    std::function<void()> release;  // the chord was let go
    std::function<void()> cancel;   // another key during the chord, or the hook restarted or stopped
  };

  CtrlWinHook(LinuxPlatform& platform, Tasks tasks);
  ~CtrlWinHook();
  CtrlWinHook(const CtrlWinHook&) = delete;
  CtrlWinHook& operator=(const CtrlWinHook&) = delete;

  // Ends a running watch (a held chord is cancelled, every key forgotten) and starts a new one.
  // Returns once the watch runs; false when it cannot (no XInput2 or no display).
  bool start();
  // As start's first step, without a new watch.
  void stop();
  bool running();

 private:
  // With mutex_ held.
  void end_watch();

  LinuxPlatform& platform_;
  Tasks tasks_;
  win_hotkey::ChordTracker tracker_;
  std::mutex mutex_;  // serialises start and stop
  std::unique_ptr<KeyWatch> watch_;
};

}  // namespace fenlo::platform::linux_x11
