// The low-level keyboard hook of the Windows build against real input: keys sent with SendInput
// reach it with their tag, a swallowed key reaches no window, and the Ctrl+Win chord decisions run
// on it end to end. Input belongs to the whole desktop, so these cases run alone (SERIAL).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/windows/keyboard_hook.hpp"
#include "platform/windows/windows_platform.hpp"
#include "platform/text.hpp"
#include "hotkey/chord_hook.hpp"
#include "hotkey/chord.hpp"
#include "platform/windows/windows_key_source.hpp"
#include "support/log_capture.hpp"
#include "windows/test_window.hpp"

extern "C" __declspec(dllimport) HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);

namespace fenlo::platform::windows {
namespace {

using namespace std::chrono_literals;
using fenlo::testing::HookLog;
using fenlo::testing::pump_for;
using fenlo::testing::pump_until;
using fenlo::testing::send_untagged;
using fenlo::testing::TestWindow;
using fenlo::testing::utf8;

constexpr std::uint16_t kF24 = 0x87;


class KeyboardHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_unique<TestWindow>(L"Fenlo keyboard hook test");
    if (!window_->created()) GTEST_SKIP() << "CreateWindowExW failed: no display for Wine";
  }

  WindowsPlatform platform_;
  std::unique_ptr<TestWindow> window_;
};

TEST_F(KeyboardHookTest, KeyboardHookSeesSendInputKeysWithTheirTagAndSwallowsOnRequest) {
  ASSERT_TRUE(window_->activate());
  HookLog log;
  KeyboardHook hook;
  ASSERT_TRUE(hook.start([&](const HookedKey& key) {
    log.add(key);
    return key.vk == 'Q';  // the hook keeps Q from every window
  })) << "SetWindowsHookExW(WH_KEYBOARD_LL) failed";

  const KeyEvent tagged[] = {{kF24, false}, {kF24, true}};
  ASSERT_EQ(platform_.send_keys(tagged), 2u);
  send_untagged({{kF24, false}, {kF24, true}});
  ASSERT_TRUE(pump_until([&] { return log.of(kF24).size() == 4; })) << log.of(kF24).size() << " F24 events";
  auto f24 = log.of(kF24);
  EXPECT_TRUE(f24[0].down);
  EXPECT_FALSE(f24[1].down);
  EXPECT_EQ(f24[0].extra_info, kSyntheticKeyTag);
  EXPECT_EQ(f24[1].extra_info, kSyntheticKeyTag);
  EXPECT_EQ(f24[2].extra_info, 0u);
  EXPECT_EQ(f24[3].extra_info, 0u);

  ASSERT_TRUE(window_->activate());
  send_untagged({{'Q', false}, {'Q', true}, {'W', false}, {'W', true}});
  ASSERT_TRUE(pump_until([&] { return window_->edit_text() == L"w"; }))
      << "text \"" << utf8(window_->edit_text()) << "\", focused " << window_->focused()
      << ", W events hooked " << log.of('W').size();
  EXPECT_EQ(log.of('Q').size(), 2u);

  // Once stopped, the handler is not called any more.
  hook.stop();
  auto seen = log.keys().size();
  send_untagged({{kF24, false}, {kF24, true}});
  pump_for(100ms);
  EXPECT_EQ(log.keys().size(), seen);
}

TEST_F(KeyboardHookTest, ChordDecisionsOnTheHookReplaceTheWinReleaseWithTaggedKeys) {
  ASSERT_TRUE(window_->activate());
  HookLog log;
  std::atomic<int> starts{0}, stops{0};
  hotkey::ChordTracker tracker([this](std::uint16_t vk) { return platform_.is_key_down(vk); },
                                   [this](std::span<const KeyEvent> keys) { return platform_.send_keys(keys); });
  KeyboardHook hook;
  ASSERT_TRUE(hook.start([&](const HookedKey& key) {
    log.add(key);
    auto decision = tracker.on_event({.vk = key.vk, .up = !key.down, .tag = key.extra_info});
    if (decision.start) ++starts;
    if (decision.stop) ++stops;
    return decision.swallow;
  }));

  send_untagged({{VK_LCONTROL, false}});
  send_untagged({{VK_LWIN, false}});
  ASSERT_TRUE(pump_until([&] { return starts == 1; })) << "the chord did not start";
  send_untagged({{VK_LWIN, true}});
  ASSERT_TRUE(pump_until([&] { return stops == 1; })) << "the chord did not stop";
  send_untagged({{VK_LCONTROL, true}});
  // The user's Win release is swallowed and replaced by our tagged 0xE8 press/release and a
  // tagged Win release, which come back through the hook and change nothing.
  ASSERT_TRUE(pump_until([&] { return log.of(vk::kUnassigned).size() == 2 && log.of(VK_LWIN).size() == 3; }))
      << log.of(vk::kUnassigned).size() << " 0xE8 events, " << log.of(VK_LWIN).size() << " Win events";
  for (const auto& key : log.of(vk::kUnassigned)) EXPECT_EQ(key.extra_info, kSyntheticKeyTag);
  auto win = log.of(VK_LWIN);
  EXPECT_EQ(win[2].extra_info, kSyntheticKeyTag);
  EXPECT_FALSE(win[2].down);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(stops, 1);
  hook.stop();
  EXPECT_TRUE(pump_until([&] { return !platform_.is_key_down(VK_LWIN) && !platform_.is_key_down(VK_LCONTROL); }));
}

// A handler that hangs: the stop gives up after its bound and detaches the thread, which owns its
// handler and, once it returns, reports no further key.
TEST_F(KeyboardHookTest, AStopGivesUpOnAHandlerThatHangsAndNoKeyIsReportedAfterIt) {
  test::LogCapture logs("fenlo_lib::win_hotkey");
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  std::atomic<bool> entered{false};
  std::wstring thread_name;
  KeyboardHook hook;
  ASSERT_TRUE(hook.start([&](const HookedKey& key) {
    ++calls;
    if (key.vk != kF24 || !key.down || entered.exchange(true)) return false;
    PWSTR name = nullptr;
    if (SUCCEEDED(GetThreadDescription(GetCurrentThread(), &name)) && name) {
      thread_name = name;
      LocalFree(name);
    }
    std::unique_lock l(m);
    cv.wait_for(l, 20s, [&] { return release; });
    return false;
  }));

  // SendInput waits for the hook (until the system's hook timeout): off the test's thread.
  std::thread sender([] { send_untagged({{kF24, false}, {kF24, true}}); });
  ASSERT_TRUE(pump_until([&] { return entered.load(); })) << "the hook saw no key";
  if (thread_name.empty()) {
    std::printf("note: GetThreadDescription is not answered here; the thread name is unchecked\n");
  } else {
    EXPECT_EQ(thread_name, L"ctrl-win-hotkey");
  }
  const auto before = std::chrono::steady_clock::now();
  hook.stop();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, KeyboardHook::kStopBound - 100ms);
  EXPECT_LT(took, KeyboardHook::kStopBound + 3s);
  EXPECT_TRUE(logs.contains("[ctrl-win] keyboard hook thread did not stop in time; detaching it"));

  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  sender.join();
  const int seen = calls;
  send_untagged({{kF24, false}, {kF24, true}});
  pump_for(300ms);
  EXPECT_EQ(calls, seen) << "the detached hook thread reported a key after its stop";
}

class CountingListener final : public hotkey::ChordListener {
 public:
  void on_chord_pressed() override { ++pressed; }
  void on_chord_released() override { ++released; }
  void on_chord_cancelled() override { ++cancelled; }
  std::atomic<int> pressed{0}, released{0}, cancelled{0};
};

// The assembled hold-to-talk hook on the Windows key source. (A second low-level hook in the same
// process stalls Wine's input while the first one sends keys from its callback, so the tagged
// replacement is observed in the case above, on a single hook.)
TEST_F(KeyboardHookTest, CtrlWinHoldToTalkStartsEndsAndCancelsOnTheWindowsKeySource) {
  ASSERT_TRUE(window_->activate());
  CountingListener listener;
  hotkey::CtrlWinHook ctrl_win(windows_key_sources(), platform_, listener);
  ctrl_win.start_ctrl_win_hook();
  ASSERT_TRUE(ctrl_win.is_running()) << "the low-level hook could not be installed";

  send_untagged({{VK_LCONTROL, false}});
  send_untagged({{VK_LWIN, false}});
  ASSERT_TRUE(pump_until([&] { return listener.pressed == 1; })) << "the chord did not start";
  send_untagged({{VK_LWIN, true}});
  ASSERT_TRUE(pump_until([&] { return listener.released == 1; })) << "the chord did not end";
  send_untagged({{VK_LCONTROL, true}});
  EXPECT_TRUE(pump_until([&] { return !platform_.is_key_down(VK_LWIN) && !platform_.is_key_down(VK_LCONTROL); }));

  // Another key during the chord cancels the dictation instead of ending it.
  send_untagged({{VK_RCONTROL, false}});
  send_untagged({{VK_RWIN, false}});
  ASSERT_TRUE(pump_until([&] { return listener.pressed == 2; }));
  send_untagged({{'A', false}, {'A', true}});
  ASSERT_TRUE(pump_until([&] { return listener.cancelled >= 1; })) << "the other key did not cancel";
  send_untagged({{VK_RWIN, true}, {VK_RCONTROL, true}});
  EXPECT_TRUE(pump_until([&] { return !platform_.is_key_down(VK_RWIN) && !platform_.is_key_down(VK_RCONTROL); }));
  pump_for(100ms);
  EXPECT_EQ(listener.released, 1);
  ctrl_win.stop_ctrl_win_hook();
}

}  // namespace
}  // namespace fenlo::platform::windows
