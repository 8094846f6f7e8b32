/*
 * Turns a stream of key events into start, stop and cancel decisions by tracking Ctrl and Win as
 * two pairs, left and right alike. The second modifier going down starts a chord, the first
 * release ends it, and another key in between marks it aborted. The flags outlive each call, so
 * events must arrive in the order they happened.
 */
#include "hotkey/chord.hpp"

#include <array>

namespace fenlo::hotkey {
namespace {

bool is_ctrl(std::uint16_t vk) { return vk == kLeftCtrl || vk == kRightCtrl; }
bool is_win(std::uint16_t vk) { return vk == kLeftWin || vk == kRightWin; }

}  // namespace

// The result tells the caller whether a chord was still held, aborted or not, so that it can
// cancel.
bool ChordTracker::reset() {
  bool was_active = chord_active_.exchange(false);
  ctrl_down_ = false;
  win_down_ = false;
  chord_aborted_ = false;
  other_key_pressed_ = false;
  start_menu_suppression_pending_ = false;
  return was_active;
}

HookDecision ChordTracker::on_event(const platform::KeyEvent& event) {
  HookDecision decision;
  // Our own synthetic keys (a paste during a held chord among them) change nothing.
  if (event.tag == platform::kSyntheticKeyTag) return decision;
  bool ctrl = is_ctrl(event.vk), win = is_win(event.vk);

  if ((ctrl || win) && !event.up) {
    auto& mine = ctrl ? ctrl_down_ : win_down_;
    auto& other = ctrl ? win_down_ : ctrl_down_;
    if (mine.exchange(true)) return decision;  // auto-repeat
    std::uint16_t other_left = ctrl ? kLeftWin : kLeftCtrl, other_right = ctrl ? kRightWin : kRightCtrl;
    // The live state overwrites the stored flag, so a release that was never delivered cannot
    // leave the other modifier counted as held.
    if (key_is_down_(other_left)) {
      other = true;
    } else {
      other = key_is_down_(other_right);
    }
    if (!other) {
      other_key_pressed_ = false;
      return decision;
    }
    // Ctrl, C, then Win starts nothing: C set this flag, and only a modifier pressed alone, or a
    // reset, clears it.
    if (other_key_pressed_) return decision;
    if (chord_active_.exchange(true)) return decision;
    chord_aborted_ = false;
    start_menu_suppression_pending_ = true;
    decision.start = true;
    return decision;
  }

  if (ctrl || win) {  // key-up
    (ctrl ? ctrl_down_ : win_down_) = false;
    // The exchange lets only the first release report; the second modifier finds no active chord.
    if (chord_active_.exchange(false)) {
      if (chord_aborted_) {
        decision.cancel = true;
      } else {
        decision.stop = true;
      }
    }
    if (win && start_menu_suppression_pending_.exchange(false)) {
      // The shell opens the Start menu on a lone Win release: a key in between prevents it.
      const std::array<platform::KeyEvent, 3> replacement{platform::KeyEvent{platform::vk::kUnassigned, false, false},
                                                          platform::KeyEvent{platform::vk::kUnassigned, true, false},
                                                          platform::KeyEvent{event.vk, true, false}};
      // Swallowed only when all three keys went out; otherwise the real release must pass, or Win
      // would seem stuck down.
      if (send_(replacement) == replacement.size()) decision.swallow = true;
    }
    return decision;
  }

  if (!event.up) {
    if (ctrl_down_ || win_down_) {
      other_key_pressed_ = true;
      // The chord stays active after an abort, so its release reports cancel instead of stop.
      if (chord_active_ && !chord_aborted_.exchange(true)) {
        decision.cancel = true;
        decision.aborted = true;
      }
    }
  }
  return decision;
}

}  // namespace fenlo::hotkey
