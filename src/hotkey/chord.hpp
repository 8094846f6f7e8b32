// Hold-to-talk on Ctrl+Win: the decisions of the keyboard hook, apart from how the system
// delivers key events (a low-level hook on Windows, an X11 key watch elsewhere). A clean press of
// both keys starts a dictation, releasing either ends it, any other key while they are held
// cancels it, and the Win release is replaced so the Start menu stays shut.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/platform.hpp"

namespace fenlo::hotkey {

inline constexpr std::uint16_t kLeftCtrl = 162, kRightCtrl = 163, kLeftWin = 91, kRightWin = 92;

// What the hook does with one event.
struct HookDecision {
  bool swallow = false;  // the event does not reach the system
  bool start = false;    // run the press task (start_dictation)
  bool stop = false;     // run the release task (stop_dictation)
  bool cancel = false;   // run cancel_dictation on the blocking pool
  bool aborted = false;  // log that a key aborted the dictation
};

class ChordTracker {
 public:
  // `key_is_down` reads a key's live state; `send` sends tagged keys and answers how many went.
  ChordTracker(std::function<bool(std::uint16_t)> key_is_down,
               std::function<std::size_t(std::span<const platform::KeyEvent>)> send)
      : key_is_down_(std::move(key_is_down)), send_(std::move(send)) {}

  HookDecision on_event(const platform::KeyEvent& event);
  // Start and stop of the hook: ends a held chord by cancelling it and forgets every key.
  bool reset();

 private:
  std::function<bool(std::uint16_t)> key_is_down_;
  std::function<std::size_t(std::span<const platform::KeyEvent>)> send_;
  std::atomic<bool> ctrl_down_{false}, win_down_{false}, chord_active_{false}, chord_aborted_{false},
      other_key_pressed_{false}, start_menu_suppression_pending_{false};
};

}  // namespace fenlo::hotkey
