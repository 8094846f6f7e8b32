#include <gtest/gtest.h>

#include <set>

#include "hotkey/chord.hpp"

namespace fenlo::hotkey {
namespace {

// Drives the tracker the way the system would: keys it reports down are what the live key-state
// query answers, and the tagged replacement keys are recorded.
struct Keyboard {
  std::set<std::uint16_t> held;
  std::vector<std::vector<platform::KeyEvent>> sent;
  std::size_t insert_limit = 3;
  ChordTracker tracker{[this](std::uint16_t vk) { return held.contains(vk); },
                       [this](std::span<const platform::KeyEvent> keys) {
                         sent.emplace_back(keys.begin(), keys.end());
                         return std::min(keys.size(), insert_limit);
                       }};
  std::string log;  // one letter per decision: S start, R release, C cancel, A abort line, W swallowed

  void press(std::uint16_t vk, std::uint64_t tag = 0) { feed({.vk = vk, .up = false, .tag = tag}), held.insert(vk); }
  void release(std::uint16_t vk, std::uint64_t tag = 0) { held.erase(vk), feed({.vk = vk, .up = true, .tag = tag}); }
  void feed(platform::KeyEvent e) {
    auto d = tracker.on_event(e);
    if (d.start) log += 'S';
    if (d.stop) log += 'R';
    if (d.cancel) log += 'C';
    if (d.aborted) log += 'A';
    if (d.swallow) log += 'W';
  }
};

constexpr std::uint16_t kShift = 0xA0, kC = 0x43, kGenericCtrl = 17;

TEST(HotkeyChord, PressAndReleaseSequences) {
  struct Step {
    char op;  // 'd' down, 'u' up, 't' tagged down+up
    std::uint16_t vk;
  };
  struct Case {
    std::string label;
    std::vector<Step> steps;
    std::string decisions;
  };
  const std::vector<Case> cases = {
      {"ctrl, win, release win, release ctrl",
       {{'d', kLeftCtrl}, {'d', kLeftWin}, {'u', kLeftWin}, {'u', kLeftCtrl}}, "SRW"},
      {"win first", {{'d', kRightWin}, {'d', kRightCtrl}, {'u', kRightCtrl}, {'u', kRightWin}}, "SRW"},
      {"auto-repeat starts once",
       {{'d', kLeftCtrl}, {'d', kLeftWin}, {'d', kLeftWin}, {'d', kLeftCtrl}, {'u', kLeftCtrl}, {'u', kLeftWin}},
       "SRW"},
      {"ctrl+c then win: nothing",
       {{'d', kLeftCtrl}, {'d', kC}, {'u', kC}, {'d', kLeftWin}, {'u', kLeftWin}, {'u', kLeftCtrl}}, ""},
      {"other key while held: abort once, cancel again at release",
       {{'d', kLeftCtrl}, {'d', kLeftWin}, {'d', kShift}, {'d', kC}, {'u', kLeftWin}, {'u', kLeftCtrl}}, "SCACW"},
      {"generic ctrl code counts as another key",
       {{'d', kLeftWin}, {'d', kGenericCtrl}, {'u', kGenericCtrl}, {'u', kLeftWin}}, ""},
      {"our own tagged paste changes nothing",
       {{'d', kLeftCtrl}, {'d', kLeftWin}, {'t', kGenericCtrl}, {'t', 0x56}, {'u', kLeftCtrl}, {'u', kLeftWin}},
       "SRW"},
  };
  for (const auto& c : cases) {
    Keyboard k;
    for (const auto& s : c.steps) {
      if (s.op == 'd') k.press(s.vk);
      if (s.op == 'u') k.release(s.vk);
      if (s.op == 't') {
        k.feed({.vk = s.vk, .up = false, .tag = platform::kSyntheticKeyTag});
        k.feed({.vk = s.vk, .up = true, .tag = platform::kSyntheticKeyTag});
      }
    }
    EXPECT_EQ(k.log, c.decisions) << c.label;
  }
}

TEST(HotkeyChord, WinReleaseIsReplacedByTaggedKeys) {
  Keyboard k;
  k.press(kLeftCtrl);
  k.press(kLeftWin);
  k.release(kLeftCtrl);  // the release task runs here; the Start menu is handled at the Win release
  EXPECT_EQ(k.log, "SR");
  EXPECT_TRUE(k.sent.empty());
  k.release(kLeftWin);
  ASSERT_EQ(k.sent.size(), 1u);
  EXPECT_EQ(k.sent[0], (std::vector<platform::KeyEvent>{{0xE8, false, false}, {0xE8, true, false}, {kLeftWin, true, false}}));
  EXPECT_EQ(k.log, "SRW");

  Keyboard refused;  // fewer keys inserted: the real Win release goes through
  refused.insert_limit = 2;
  refused.press(kLeftCtrl);
  refused.press(kLeftWin);
  refused.release(kLeftWin);
  EXPECT_EQ(refused.log, "SR");
}

TEST(HotkeyChord, ResetCancelsAHeldChordAndForgetsKeys) {
  Keyboard k;
  k.press(kLeftCtrl);
  k.press(kLeftWin);
  EXPECT_TRUE(k.tracker.reset());
  k.release(kLeftWin);
  k.release(kLeftCtrl);
  EXPECT_EQ(k.log, "S");  // the later releases start nothing
  EXPECT_FALSE(k.tracker.reset());
  k.press(kLeftCtrl);
  k.press(kLeftWin);
  EXPECT_EQ(k.log, "SS");  // a clean pair starts again
}

}  // namespace
}  // namespace fenlo::hotkey
