// The Ctrl+Win hook assembled over a scripted key source: what reaches the dictation, and what
// start and stop do to a chord that is held.
#include <gtest/gtest.h>

#include "hotkey/chord_hook.hpp"
#include "platform/fake/fake_key_source.hpp"
#include "platform/fake/fake_platform.hpp"

namespace fenlo::hotkey {
namespace {

struct Listener final : ChordListener {
  std::string calls;  // P pressed, R released, C cancelled
  void on_chord_pressed() override { calls += 'P'; }
  void on_chord_released() override { calls += 'R'; }
  void on_chord_cancelled() override { calls += 'C'; }
};

struct Fixture {
  platform::fake::FakePlatform platform;
  std::shared_ptr<platform::fake::KeySourceLog> sources = std::make_shared<platform::fake::KeySourceLog>();
  Listener listener;
  CtrlWinHook hook{platform::fake::scripted_key_sources(sources), platform, listener};

  bool press(std::uint16_t vk) {
    platform.keys_down.insert(vk);
    return sources->deliver({.vk = vk, .up = false});
  }
  bool release(std::uint16_t vk) {
    platform.keys_down.erase(vk);
    return sources->deliver({.vk = vk, .up = true});
  }
};

TEST(CtrlWinHook, ChordReachesTheDictationAndTheWinReleaseIsReplaced) {
  Fixture f;
  f.hook.start_ctrl_win_hook();
  ASSERT_TRUE(f.hook.is_running());
  f.press(kLeftCtrl);
  f.press(kLeftWin);
  // Our own paste while the chord is held.
  f.sources->deliver({.vk = platform::vk::kV, .up = false, .tag = platform::kSyntheticKeyTag});
  f.sources->deliver({.vk = platform::vk::kV, .up = true, .tag = platform::kSyntheticKeyTag});
  EXPECT_FALSE(f.release(kLeftCtrl));
  EXPECT_TRUE(f.release(kLeftWin)) << "the received Win release is swallowed";
  EXPECT_EQ(f.listener.calls, "PR");
  ASSERT_EQ(f.platform.sent.size(), 1u);
  EXPECT_EQ(f.platform.sent[0].events,
            (std::vector<platform::KeyEvent>{{platform::vk::kUnassigned, false, false},
                                             {platform::vk::kUnassigned, true, false},
                                             {kLeftWin, true, false}}));

  // A source that cannot swallow gets no replacement: both releases would reach the system.
  Fixture passive;
  passive.sources->can_swallow = false;
  passive.hook.start_ctrl_win_hook();
  passive.press(kRightWin);
  passive.press(kRightCtrl);
  EXPECT_FALSE(passive.release(kRightWin));
  EXPECT_EQ(passive.listener.calls, "PR");
  EXPECT_TRUE(passive.platform.sent.empty());
}

TEST(CtrlWinHook, StopAndRestartCancelAHeldChordAndForgetTheKeys) {
  Fixture f;
  f.hook.start_ctrl_win_hook();
  f.press(kLeftCtrl);
  f.press(kLeftWin);
  f.hook.stop_ctrl_win_hook();
  EXPECT_EQ(f.listener.calls, "PC");
  EXPECT_FALSE(f.hook.is_running());
  EXPECT_EQ(f.sources->stopped, 1);
  // An event still in flight from the stopped source changes nothing.
  f.release(kLeftWin);
  f.release(kLeftCtrl);
  EXPECT_EQ(f.listener.calls, "PC");

  // Restart while the pair is held: the held chord is cancelled, exactly one watch runs, and the
  // releases that follow start nothing.
  f.hook.start_ctrl_win_hook();
  f.press(kLeftCtrl);
  f.press(kLeftWin);
  f.hook.start_ctrl_win_hook();
  EXPECT_EQ(f.sources->started, 3);
  EXPECT_EQ(f.sources->stopped, 2);
  f.release(kLeftWin);
  f.release(kLeftCtrl);
  EXPECT_EQ(f.listener.calls, "PCPC");
  // A clean press afterwards starts again.
  f.press(kLeftCtrl);
  f.press(kLeftWin);
  EXPECT_EQ(f.listener.calls, "PCPCP");
}

TEST(CtrlWinHook, AWatchThatCannotBeInstalledLeavesTheHotkeyIdle) {
  Fixture f;
  f.sources->refuse_install = true;
  f.hook.start_ctrl_win_hook();
  EXPECT_FALSE(f.hook.is_running());
  f.press(kLeftCtrl);
  f.press(kLeftWin);
  EXPECT_EQ(f.listener.calls, "");

  Listener listener;
  CtrlWinHook no_source{[] { return std::unique_ptr<platform::KeySource>(); }, f.platform, listener};
  no_source.start_ctrl_win_hook();
  EXPECT_FALSE(no_source.is_running());
  no_source.stop_ctrl_win_hook();
}

}  // namespace
}  // namespace fenlo::hotkey
