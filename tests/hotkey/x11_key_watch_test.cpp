// The X11 key watch against a private X server: a chord pressed by another client reaches the
// hold-to-talk decisions; the keys of our own paste are marked and ignored.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "platform/clipboard.hpp"
#include "hotkey/chord_hook.hpp"
#include "platform/linux/x11_key_source.hpp"
#include "platform/linux/x11_key_watch.hpp"
#include "hotkey/chord.hpp"
#include "support/waits.hpp"
// X11 after GoogleTest: its macros would break GoogleTest's own names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fenlo::hotkey {
namespace {

struct Recorder {
  std::mutex mutex;
  std::string decisions;
  int keys = 0;

  bool wait_for_keys(int n) {
    return test::eventually([&] {
      std::lock_guard lock(mutex);
      return keys >= n;
    }, std::chrono::seconds(5));
  }
};

TEST(HotkeyX11, WatchReportsAnotherClientsChordAndIgnoresOurPaste) {
  auto opened = platform::linux::LinuxPlatform::open();
  ASSERT_TRUE(opened) << opened.error();
  auto& platform = **opened;
  Recorder r;
  ChordTracker tracker([&](std::uint16_t vk) { return platform.is_key_down(vk == kLeftCtrl ? platform::vk::kLControl : vk == kRightCtrl ? platform::vk::kRControl : vk == kLeftWin ? platform::vk::kLWin : platform::vk::kRWin); },
                       [&](std::span<const platform::KeyEvent> keys) { return platform.send_keys(keys); });
  auto watch = platform::linux::KeyWatch::start(platform, [&](const platform::linux::WatchedKey& key) {
    auto d = tracker.on_event({.vk = key.vk, .up = !key.down, .tag = key.synthetic ? platform::kSyntheticKeyTag : 0u});
    std::lock_guard lock(r.mutex);
    ++r.keys;
    if (d.start) r.decisions += 'S';
    if (d.stop) r.decisions += 'R';
    if (d.cancel) r.decisions += 'C';
  });
  ASSERT_TRUE(watch);

  Display* user = XOpenDisplay(nullptr);
  auto press = [&](KeySym sym, bool down) {
    XTestFakeKeyEvent(user, XKeysymToKeycode(user, sym), down ? True : False, CurrentTime);
    XSync(user, False);
  };
  press(XK_Control_L, true);
  press(XK_Super_L, true);
  ASSERT_TRUE(r.wait_for_keys(2));
  {
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.decisions, "S");
  }
  // Our own paste while the chord is held must not cancel the dictation.
  SystemClock clock;
  platform::SystemKeystrokes keys(platform, clock);
  const std::array<platform::KeyEvent, 2> tap{platform::KeyEvent{platform::vk::kV, false, false},
                                              platform::KeyEvent{platform::vk::kV, true, false}};
  ASSERT_EQ(platform.send_keys(tap), 2u);
  ASSERT_TRUE(r.wait_for_keys(4));
  press(XK_Control_L, false);
  ASSERT_TRUE(r.wait_for_keys(5));
  press(XK_Super_L, false);
  // The Win release is replaced by tagged filler keys here too; wait until they have passed.
  ASSERT_TRUE(r.wait_for_keys(6));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.decisions, "SR");
  }
  XCloseDisplay(user);
}

// The same through the assembled hook, as the application runs it.
struct Calls final : ChordListener {
  std::mutex mutex;
  std::string calls;
  void add(char c) {
    std::lock_guard lock(mutex);
    calls += c;
  }
  void on_chord_pressed() override { add('P'); }
  void on_chord_released() override { add('R'); }
  void on_chord_cancelled() override { add('C'); }
  bool wait_for(const std::string& expected) {
    return test::eventually([&] {
      std::lock_guard lock(mutex);
      return calls == expected;
    }, std::chrono::seconds(5));
  }
};

TEST(HotkeyX11, AssembledHookStartsAndStopsTheDictation) {
  auto opened = platform::linux::LinuxPlatform::open();
  ASSERT_TRUE(opened) << opened.error();
  auto& platform = **opened;
  Calls calls;
  CtrlWinHook hook(platform::linux::x11_key_sources(platform), platform, calls);
  hook.start_ctrl_win_hook();
  ASSERT_TRUE(hook.is_running());

  Display* user = XOpenDisplay(nullptr);
  auto press = [&](KeySym sym, bool down) {
    XTestFakeKeyEvent(user, XKeysymToKeycode(user, sym), down ? True : False, CurrentTime);
    XSync(user, False);
  };
  press(XK_Super_L, true);
  press(XK_Control_L, true);
  ASSERT_TRUE(calls.wait_for("P"));
  const std::array<platform::KeyEvent, 4> paste{
      platform::KeyEvent{platform::vk::kLControl, false, false}, platform::KeyEvent{platform::vk::kV, false, false},
      platform::KeyEvent{platform::vk::kV, true, false}, platform::KeyEvent{platform::vk::kLControl, true, false}};
  ASSERT_EQ(platform.send_keys(paste), 4u);
  press(XK_Super_L, false);
  press(XK_Control_L, false);
  EXPECT_TRUE(calls.wait_for("PR")) << calls.calls;

  // A held chord is cancelled by the stop, and nothing arrives afterwards.
  press(XK_Control_L, true);
  press(XK_Super_L, true);
  ASSERT_TRUE(calls.wait_for("PRP"));
  hook.stop_ctrl_win_hook();
  EXPECT_FALSE(hook.is_running());
  press(XK_Super_L, false);
  press(XK_Control_L, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(calls.wait_for("PRPC")) << calls.calls;
  XCloseDisplay(user);
}

}  // namespace
}  // namespace fenlo::hotkey
