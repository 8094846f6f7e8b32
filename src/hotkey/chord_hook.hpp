// Hold-to-talk on Ctrl+Win, assembled: a key source of the system (the low-level hook on Windows,
// the X11 key watch elsewhere) feeds the chord decisions of win_hotkey.hpp, and the decisions go
// to the dictation through a listener. Started while the `hotkey` setting is "ctrl_win"; the
// settings peer calls start_ctrl_win_hook / stop_ctrl_win_hook when the user changes it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/key_source.hpp"
#include "platform/platform.hpp"
#include "hotkey/chord.hpp"

namespace fenlo::hotkey {

// What the chord asks of the dictation; the dictation controller implements it. Every call runs on
// the key thread, which must never wait (the system drops a hook that is slow to answer): hand the
// work to the async runtime and return at once.
class ChordListener {
 public:
  virtual ~ChordListener() = default;
  // Both keys went down cleanly: start a dictation (start_dictation as its own task).
  virtual void on_chord_pressed() = 0;
  // The first of the two keys came up after a clean chord: stop_dictation as its own task. Comes
  // for every started chord that was not cancelled, however short it was.
  virtual void on_chord_released() = 0;
  // Another key went down during the chord, or the hook was stopped or restarted during it:
  // cancel_dictation on the blocking pool, its result ignored. One chord may cancel twice (at the
  // other key and again at the release); a cancel that finds nothing to cancel must do nothing.
  virtual void on_chord_cancelled() = 0;
};

class CtrlWinHook {
 public:
  // `platform` answers the live state of the other modifier and sends the tagged replacement of
  // the Win release. Both it and `listener` must outlive this object.
  CtrlWinHook(platform::KeySourceFactory make_source, platform::Platform& platform, ChordListener& listener);
  ~CtrlWinHook();
  CtrlWinHook(const CtrlWinHook&) = delete;
  CtrlWinHook& operator=(const CtrlWinHook&) = delete;

  // Replaces a running watch with a new one. A chord held at that moment is cancelled and every
  // key is forgotten, so a watch restarted while keys are held begins clean. Never throws; a
  // watch that cannot be installed leaves Ctrl+Win doing nothing.
  void start_ctrl_win_hook();
  // Ends the watch; a chord still held is cancelled. No listener call starts after it returns.
  void stop_ctrl_win_hook();
  bool is_running();

 private:
  struct Run;
  void stop_locked(bool cancel_held_chord);

  platform::KeySourceFactory make_source_;
  platform::Platform& platform_;
  ChordListener& listener_;
  std::atomic<bool> swallow_possible_{false};
  std::shared_ptr<ChordTracker> tracker_;
  std::mutex mutex_;  // start and stop, one at a time
  std::shared_ptr<Run> run_;
  std::unique_ptr<platform::KeySource> source_;
};

}  // namespace fenlo::hotkey
