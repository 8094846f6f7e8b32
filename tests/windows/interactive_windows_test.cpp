// The Win32 platform layer against the real desktop: clipboard, windows and the foreground,
// keystrokes into a real EDIT control, and foreground activation (its retry seen by the keyboard hook).
// The clipboard, the foreground and the input queue belong to the whole desktop, so these cases
// run one at a time (SERIAL) and each leaves the desktop as it found it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "app/foreground.hpp"
#include "platform/clipboard.hpp"
#include "platform/processes.hpp"
#include "platform/text.hpp"
#include "platform/windows/keyboard_hook.hpp"
#include "platform/windows/windows_foreground.hpp"
#include "platform/windows/windows_platform.hpp"
#include "windows/test_window.hpp"

namespace fenlo::platform::windows {
namespace {

using namespace std::chrono_literals;
using fenlo::testing::HookLog;
using fenlo::testing::pump_for;
using fenlo::testing::pump_until;
using fenlo::testing::send_untagged;
using fenlo::testing::TestWindow;
using fenlo::testing::utf8;


// Shared ground for the cases: a real window with an EDIT control, the real platform layer and the
// real clock, built anew for each case. Nothing is mocked, so results depend on the desktop the
// tests run on.
class InteractiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_unique<TestWindow>(L"Fenlo platform test");
    // A skip here keeps the case's body from running, but googletest still calls TearDown, so the
    // clipboard is cleared even without a window.
    if (!window_->created()) GTEST_SKIP() << "CreateWindowExW failed: no display for Wine";
  }
  void TearDown() override {
    // Leaves the desktop's clipboard empty for the next case.
    SystemClipboard(platform_, clock_).clear_clipboard();
  }

  // Lists the format names on the clipboard through a session that lasts only for this call. An
  // empty list means either an empty clipboard or one that could not be opened.
  std::vector<std::string> clipboard_formats() {
    auto session = open_clipboard_with_retry(platform_, clock_);
    if (!session) return {};
    return (*session)->formats();
  }

  WindowsPlatform platform_;
  SystemClock clock_;
  std::unique_ptr<TestWindow> window_;
};

TEST_F(InteractiveTest, ClipboardTextRoundTripsWithPrivacyFormatsAndSequenceNumbers) {
  SystemClipboard clipboard(platform_, clock_);
  auto before = clipboard.get_clipboard_sequence_number();
  ASSERT_TRUE(before.has_value());

  // The four escaped bytes are one code point in UTF-8 and take two units, a surrogate pair, in
  // the UTF-16 clipboard block. The text survives only if both conversions handle pairs.
  const std::string text = "Grüße \xF0\x9F\x8E\xA4 naïve";  // with a character beyond the BMP
  ASSERT_TRUE(clipboard.write_clipboard_text_unmonitored(text).has_value());
  EXPECT_EQ(clipboard.read_clipboard_text().value_or("<error>"), text);
  auto formats = clipboard_formats();
  // "#13" is the spelling for a standard format that has a number but no registered name: 13 is
  // CF_UNICODETEXT. The other three are formats registered by name.
  for (const auto& name : {"#13", "ExcludeClipboardContentFromMonitorProcessing", "CanIncludeInClipboardHistory",
                           "CanUploadToCloudClipboard"}) {
    EXPECT_NE(std::find(formats.begin(), formats.end(), name), formats.end()) << name;
  }
  auto after_write = clipboard.get_clipboard_sequence_number();
  ASSERT_TRUE(after_write.has_value());
  // Only a difference is checked, not a step of one: a single write empties the clipboard and sets
  // several formats, so the number may advance more than once.
  EXPECT_NE(*after_write, *before);
  // Reading changes nothing: a paste compares the number to see whether someone else wrote.
  (void)clipboard.read_clipboard_text();
  // Both sides are optionals and after_write is known to hold a value, so this also fails if the
  // second query returns nothing.
  EXPECT_EQ(clipboard.get_clipboard_sequence_number(), after_write);

  // The empty text is one NUL unit; a plain write carries no privacy format.
  ASSERT_TRUE(clipboard.write_clipboard_text("").has_value());
  EXPECT_NE(clipboard.get_clipboard_sequence_number(), after_write);
  {
    auto session = open_clipboard_with_retry(platform_, clock_);
    ASSERT_TRUE(session.has_value());
    auto bytes = (*session)->read_format("#13", 1024);
    // The result has two layers, the outcome of the read and the presence of data. Both must hold
    // before the double dereference below.
    ASSERT_TRUE(bytes.has_value() && bytes->has_value());
    EXPECT_EQ((**bytes).size(), 2u);
    EXPECT_FALSE((*session)->has_format("CanIncludeInClipboardHistory"));
  }

  // Text ends at the first NUL inside the memory block.
  {
    auto session = open_clipboard_with_retry(platform_, clock_);
    ASSERT_TRUE(session.has_value());
    (*session)->empty();
    // Little-endian UTF-16 in ten bytes: 'a', 'b', NUL, 'c', NUL. A reader that trusted the
    // block's size would carry on to 'c'; one that stops at the first NUL returns "ab".
    const std::uint8_t units[] = {'a', 0, 'b', 0, 0, 0, 'c', 0, 0, 0};
    ASSERT_TRUE((*session)->set_format("#13", units).has_value());
  }
  EXPECT_EQ(clipboard.read_clipboard_text().value_or("<error>"), "ab");
}

TEST_F(InteractiveTest, ClipboardSnapshotKeepsEveryByteFormatAndRestoresIt) {
  SystemClipboard clipboard(platform_, clock_);
  const Bytes rich = {'{', '\\', 'r', 't', 'f', '1', ' ', 'x', '}', 0};
  // The zeros at the start, in the middle and near the end catch any code that treats the data as
  // a C string: measured that way, these seven bytes would have length zero.
  const Bytes binary = {0, 1, 2, 0, 255, 0, 7};
  {
    // The block ends the session before the snapshot below, which has to open the clipboard
    // itself.
    auto session = open_clipboard_with_retry(platform_, clock_);
    ASSERT_TRUE(session.has_value());
    (*session)->empty();
    ASSERT_TRUE((*session)->set_text("kept text").has_value());
    ASSERT_TRUE((*session)->set_format("Rich Text Format", rich).has_value());
    ASSERT_TRUE((*session)->set_format("Fenlo Test Binary", binary).has_value());
  }
  auto snapshot = clipboard.snapshot_clipboard();
  ASSERT_EQ(snapshot.kind, ClipboardSnapshot::Kind::kFull);
  // Finds a format in the snapshot by name, or gives nullptr. The pointer leads into
  // snapshot.items, so it is valid only while that vector is unchanged.
  auto item = [&](std::string_view name) -> const ClipboardItem* {
    auto it = std::find_if(snapshot.items.begin(), snapshot.items.end(),
                           [&](const ClipboardItem& i) { return i.format == name; });
    return it == snapshot.items.end() ? nullptr : &*it;
  };
  ASSERT_NE(item("#13"), nullptr);
  ASSERT_NE(item("Rich Text Format"), nullptr);
  ASSERT_NE(item("Fenlo Test Binary"), nullptr);
  EXPECT_EQ(item("Fenlo Test Binary")->data, binary);

  // A paste overwrites the clipboard; the restore brings every format back.
  ASSERT_TRUE(clipboard.write_clipboard_text_unmonitored("dictated").has_value());
  ASSERT_TRUE(clipboard.restore_clipboard(snapshot).has_value());
  EXPECT_EQ(clipboard.read_clipboard_text().value_or("<error>"), "kept text");
  // This session is not confined to a block, so it is closed by hand further down, before the
  // clipboard is cleared.
  auto session = open_clipboard_with_retry(platform_, clock_);
  ASSERT_TRUE(session.has_value());
  auto restored = (*session)->read_format("Fenlo Test Binary", 1024);
  ASSERT_TRUE(restored.has_value() && restored->has_value());
  EXPECT_EQ(**restored, binary);
  auto restored_rich = (*session)->read_format("Rich Text Format", 1024);
  ASSERT_TRUE(restored_rich.has_value() && restored_rich->has_value());
  EXPECT_EQ(**restored_rich, rich);
  // The "dictated" write put this format on the clipboard and the snapshot never had it. Its
  // absence shows that the restore replaces the contents instead of adding to them.
  EXPECT_FALSE((*session)->has_format("CanIncludeInClipboardHistory"));
  (void)(*session)->close();

  // An empty clipboard snapshots as empty and restores as empty.
  ASSERT_TRUE(clipboard.clear_clipboard().has_value());
  auto empty = clipboard.snapshot_clipboard();
  EXPECT_EQ(empty.kind, ClipboardSnapshot::Kind::kEmpty);
  // Puts something on the clipboard first; otherwise restoring the empty snapshot would pass
  // without doing anything.
  ASSERT_TRUE(clipboard.write_clipboard_text("x").has_value());
  ASSERT_TRUE(clipboard.restore_clipboard(empty).has_value());
  EXPECT_TRUE(clipboard_formats().empty());
}

TEST_F(InteractiveTest, ClipboardWithoutTextReadsEmptyAndBusyClipboardIsReported) {
  SystemClipboard clipboard(platform_, clock_);
  {
    auto session = open_clipboard_with_retry(platform_, clock_);
    ASSERT_TRUE(session.has_value());
    (*session)->empty();
    const Bytes only = {1, 2, 3};
    ASSERT_TRUE((*session)->set_format("Fenlo Test Binary", only).has_value());
  }
  // The fallback text separates the two outcomes: a clipboard with no text is a successful read of
  // "", while a failed read would show "<error>".
  EXPECT_EQ(clipboard.read_clipboard_text().value_or("<error>"), "");

  // Another program's window holds the clipboard open (here a window of another thread): every
  // attempt fails and the error says so.
  std::atomic<bool> ready{false}, opened{false}, release{false};
  std::thread holder([&] {
    // A message-only window can own the clipboard but is never shown, so it does not disturb the
    // foreground.
    HWND owner = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    opened = owner && OpenClipboard(owner);
    // Set after opened, so once the main thread sees ready, the value of opened is final.
    ready = true;
    while (opened && !release) Sleep(5);
    // The clipboard has to be closed, and the window destroyed, on the thread that opened and
    // created them, so the holder cleans up after itself.
    if (opened) CloseClipboard();
    if (owner) DestroyWindow(owner);
  });
  while (!ready) Sleep(1);
  if (!opened) {
    // Joining without setting release is fine here: with opened false the holder never enters its
    // waiting loop.
    holder.join();
    GTEST_SKIP() << "a second thread could not open the clipboard under this Wine";
  }
  // Both results are taken while the clipboard is held and checked only after the join. A failed
  // ASSERT returns from the case, and destroying a thread that is still joinable would terminate
  // the whole test program.
  auto text = clipboard.read_clipboard_text();
  auto snapshot = clipboard.snapshot_clipboard();
  release = true;
  holder.join();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), kClipboardBusy);
  // A snapshot reports failure through its kind, so a clipboard that could not be read is not
  // mistaken for an empty one.
  EXPECT_EQ(snapshot.kind, ClipboardSnapshot::Kind::kUnavailable);
}

TEST_F(InteractiveTest, ForegroundWindowTitleProcessAndChildren) {
  // Accented Latin and Japanese characters together do not fit code page 1252, so the title
  // survives only through the wide window functions.
  TestWindow titled(L"Fenlo \u00C9t\u00E9 \u65E5\u672C");
  ASSERT_TRUE(titled.created());
  ASSERT_TRUE(titled.activate()) << "the test window did not come to the foreground";

  auto foreground = platform_.foreground_window();
  ASSERT_TRUE(foreground.has_value());
  EXPECT_EQ(*foreground, titled.handle());
  EXPECT_EQ(platform_.window_process_id(*foreground), GetCurrentProcessId());
  EXPECT_EQ(platform_.window_title(*foreground), "Fenlo \u00C9t\u00E9 \u65E5\u672C");
  auto children = platform_.child_window_processes(*foreground);
  ASSERT_FALSE(children.empty());  // the EDIT control
  EXPECT_EQ(children.front(), GetCurrentProcessId());

  Applications apps(platform_);
  EXPECT_EQ(apps.get_foreground_window_title(), "Fenlo \u00C9t\u00E9 \u65E5\u672C");
  std::string own_stem = lowercase_file_stem(fenlo::testing::own_executable());
  auto app = apps.get_foreground_app_name();
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->process_name, own_stem);
  EXPECT_EQ(app->name, own_stem);  // the test executable has no version resource
  // The name seen in the foreground finds its executable again.
  auto path = apps.find_running_app_executable(own_stem);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(lowercase_file_stem(*path), own_stem);

  // A title longer than the buffer is cut to 511 units; a blank one is no title.
  SetWindowTextW(titled.hwnd(), std::wstring(600, L'x').c_str());
  // Each 'x' is one UTF-16 unit and one UTF-8 byte, so 511 units give exactly 511 characters here.
  EXPECT_EQ(apps.get_foreground_window_title(), std::string(511, 'x'));
  SetWindowTextW(titled.hwnd(), L" \t\u3000 ");
  // U+3000 is the ideographic space, so the blank check has to know more than the ASCII white
  // space.
  EXPECT_EQ(apps.get_foreground_window_title(), std::nullopt);
}

// The test's own thread stands in for the framework's main thread.
class TestThreadLoop final : public desktop::MainLoop {
 public:
  // Runs the task before returning, so work a window hands to the main loop is finished when the
  // call comes back.
  void run_on_main(std::function<void()> task) override { task(); }
  bool on_main_thread() const override { return true; }
};

// Stand-in for a framework window: only its native handle matters to the activation.
class HandleWindow final : public desktop::Window {
 public:
  explicit HandleWindow(std::uint64_t handle) : Window(loop_, "test"), handle_(handle) {}

 protected:
  Result<void> show_impl() override { return {}; }
  Result<void> hide_impl() override { return {}; }
  Result<void> minimize_impl() override { return {}; }
  Result<void> unminimize_impl() override { return {}; }
  Result<void> set_focus_impl() override { return {}; }
  Result<void> eval_impl(const std::string&) override { return {}; }
  Result<void> navigate_impl(const std::string&) override { return {}; }
  Result<void> set_position_impl(desktop::Position) override { return {}; }
  Result<void> set_size_impl(desktop::Size) override { return {}; }
  // Queries with no meaningful answer fail, while the actions above simply succeed. The window
  // also claims to be visible and not minimized.
  Result<desktop::Position> position_impl() override { return fail("no position"); }
  Result<desktop::Size> size_impl() override { return fail("no size"); }
  Result<bool> is_visible_impl() override { return true; }
  Result<bool> is_minimized_impl() override { return false; }
  Result<std::string> url_impl() override { return fail("no url"); }
  Result<void> grant_microphone_impl(bool) override { return {}; }
  Result<void> set_background_color_impl(const std::string&) override { return {}; }
  Result<void> set_theme_impl(const std::optional<std::string>&) override { return {}; }
  Result<void> destroy_impl() override { return {}; }
  Result<std::uint64_t> native_handle_impl() override { return handle_; }
  Result<std::optional<desktop::MonitorInfo>> current_monitor_impl() override { return std::nullopt; }

 private:
  // Static because the base class receives it in the constructor: an ordinary member would not yet
  // be constructed at that point.
  static inline TestThreadLoop loop_;  // one for every window of the test
  std::uint64_t handle_;
};

// The real control, with the keys it sends counted.
class CountingForeground final : public ForegroundControl {
 public:
  std::optional<std::uint64_t> foreground_window() override { return real_.foreground_window(); }
  bool set_foreground_window(std::uint64_t window) override {
    // Counted before the call is passed on, so a request the system refuses counts too.
    ++requests;
    return real_.set_foreground_window(window);
  }
  void send_keys(std::span<const platform::KeyEvent> keys) override {
    // Counts key events, not calls: one press with its release adds 2.
    sent += keys.size();
    real_.send_keys(keys);
  }
  int requests = 0;
  std::size_t sent = 0;

 private:
  WindowsForeground real_;
};

TEST_F(InteractiveTest, ForceForegroundBringsAnotherWindowForwardWithoutKeysWhenAllowed) {
  TestWindow other(L"Fenlo other window");
  ASSERT_TRUE(other.created());
  // Puts this process in the foreground first, which is what entitles it to hand the foreground to
  // its other window.
  ASSERT_TRUE(window_->activate());

  HandleWindow target(other.handle());
  CountingForeground control;
  app::force_foreground_window(target, control);
  EXPECT_TRUE(pump_until([&] { return GetForegroundWindow() == other.hwnd(); }));
  EXPECT_EQ(control.requests, 1);
  EXPECT_EQ(control.sent, 0u);

  // Already in front: nothing is requested and no key is sent.
  app::force_foreground_window(target, control);
  // The counters run on from the first call, so an unchanged 1 means the second call made no
  // request.
  EXPECT_EQ(control.requests, 1);
  EXPECT_EQ(control.sent, 0u);
  EXPECT_EQ(GetForegroundWindow(), other.hwnd());
}

TEST_F(InteractiveTest, SyntheticKeystrokesTypeSelectCopyAndPasteInARealEditControl) {
  ASSERT_TRUE(window_->activate());
  // Letter key codes equal the capital ASCII letters, and the flag is true for a release. With no
  // Shift held, the six events type "fen" in lower case.
  const KeyEvent typing[] = {{'F', false}, {'F', true}, {'E', false}, {'E', true}, {'N', false}, {'N', true}};
  ASSERT_EQ(platform_.send_keys(typing), std::size(typing));
  ASSERT_TRUE(pump_until([&] { return window_->edit_text() == L"fen"; }))
      << "text \"" << utf8(window_->edit_text()) << "\", focused " << window_->focused();

  SystemClipboard clipboard(platform_, clock_);
  SystemKeystrokes keys(platform_, clock_);
  // A known text that differs from the expected copy, so the wait below can only succeed once the
  // control has really copied.
  ASSERT_TRUE(clipboard.write_clipboard_text("unchanged").has_value());
  // The caret stands after "fen", so two steps back select "en".
  ASSERT_TRUE(keys.select_backwards(2).has_value());
  ASSERT_TRUE(keys.send_copy_shortcut().has_value());
  // The control copies only when it handles the keystrokes, so the clipboard is polled. A read
  // that fails meanwhile counts as not yet.
  EXPECT_TRUE(pump_until([&] { return clipboard.read_clipboard_text().value_or("") == "en"; }))
      << clipboard.read_clipboard_text().value_or("<error>");

  // Paste replaces the selection with the clipboard's text.
  ASSERT_TRUE(clipboard.write_clipboard_text("\u00E9l\u00E8ve").has_value());
  ASSERT_TRUE(keys.send_paste_shortcut().has_value());
  // "f" stays and the selected "en" gives way to the five pasted letters.
  EXPECT_TRUE(pump_until([&] { return window_->edit_text() == L"f\u00E9l\u00E8ve"; })) << utf8(window_->edit_text());
}

TEST_F(InteractiveTest, HeldModifierBlocksTheCopyAndSendsNothing) {
  ASSERT_TRUE(window_->activate());
  // Sent without the tag, so it looks like a Shift held down by the user.
  send_untagged({{VK_SHIFT, false}});
  pump_for(50ms);
  if (!platform_.is_key_down(vk::kShift)) {
    // Released before the skip as well, or Shift would stay down for the whole desktop and spoil
    // later cases.
    send_untagged({{VK_SHIFT, true}});
    GTEST_SKIP() << "Wine did not report the injected Shift press through GetAsyncKeyState";
  }
  SystemClipboard clipboard(platform_, clock_);
  SystemKeystrokes keys(platform_, clock_);
  ASSERT_TRUE(clipboard.write_clipboard_text("before").has_value());
  auto sequence = clipboard.get_clipboard_sequence_number();
  auto copied = keys.send_copy_shortcut();
  // Released straight after the attempt, ahead of any assertion that could leave the case early.
  send_untagged({{VK_SHIFT, true}});
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), kModifiersHeld);
  // Leaves time for a wrongly sent copy to reach the control and change the sequence number.
  pump_for(100ms);
  EXPECT_EQ(clipboard.get_clipboard_sequence_number(), sequence);
  EXPECT_TRUE(pump_until([&] { return !platform_.is_key_down(vk::kShift); }));
}

// The real control, except that the system's first foreground request is refused, as Windows
// refuses a process that did not have the last input.
class RefusingOnceForeground final : public ForegroundControl {
 public:
  std::optional<std::uint64_t> foreground_window() override { return real_.foreground_window(); }
  bool set_foreground_window(std::uint64_t window) override {
    // The first request never reaches the system, so the foreground really stays where it was and
    // the caller has to try again.
    if (++requests == 1) return false;
    return real_.set_foreground_window(window);
  }
  void send_keys(std::span<const platform::KeyEvent> keys) override { real_.send_keys(keys); }
  int requests = 0;

 private:
  WindowsForeground real_;
};

TEST_F(InteractiveTest, RefusedForegroundRequestIsRetriedOnceAfterTwoTaggedKeys) {
  TestWindow other(L"Fenlo other window");
  ASSERT_TRUE(other.created());
  ASSERT_TRUE(window_->activate());
  HookLog log;
  // Declared after the log its handler writes to, so it is destroyed first and the handler cannot
  // outlive the log.
  KeyboardHook hook;
  // Returning false lets each key through; the hook only records here.
  ASSERT_TRUE(hook.start([&](const HookedKey& key) {
    log.add(key);
    return false;
  }));

  HandleWindow target(other.handle());
  RefusingOnceForeground control;
  app::force_foreground_window(target, control);
  // One refused request and one retry; a third would mean the retry repeats.
  EXPECT_EQ(control.requests, 2);
  EXPECT_TRUE(pump_until([&] { return GetForegroundWindow() == other.hwnd(); }));
  ASSERT_TRUE(pump_until([&] { return log.of(vk::kUnassigned).size() == 2; }));
  // The wait above ends at the second event, so this pause gives any surplus key time to show up
  // before the total is checked.
  pump_for(100ms);
  auto keys = log.keys();
  ASSERT_EQ(keys.size(), 2u);  // nothing else was sent
  EXPECT_TRUE(keys[0].down);
  EXPECT_FALSE(keys[1].down);
  // The tag is what lets a hook tell the program's own keys from the user's.
  for (const auto& key : keys) EXPECT_EQ(key.extra_info, kSyntheticKeyTag);
}

}  // namespace
}  // namespace fenlo::platform::windows
