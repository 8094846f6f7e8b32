#include <gtest/gtest.h>

#include "platform/clipboard.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/clocks.hpp"

namespace fenlo::platform {
namespace {

using namespace std::chrono_literals;
using fake::FakePlatform;
using fake::kTextFormat;
using Kind = ClipboardSnapshot::Kind;

struct Fixture {
  test::StepClock clock;
  FakePlatform platform{&clock};
  SystemClipboard clipboard{platform, clock};
  SystemKeystrokes keys{platform, clock};
};

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ClipboardOpen, RetriesTwentyTimesTenMillisecondsApart) {
  Fixture f;
  f.platform.busy_opens = 19;
  EXPECT_TRUE(f.clipboard.write_clipboard_text("x"));
  EXPECT_EQ(f.clock.elapsed(), 190ms);

  Fixture busy;
  busy.platform.busy_opens = 20;
  EXPECT_EQ(busy.clipboard.write_clipboard_text("x").error(), "clipboard is busy in another app");
  EXPECT_EQ(busy.platform.open_attempts, 20);
  EXPECT_EQ(busy.clock.elapsed(), 200ms);
  busy.platform.busy_opens = 20;
  EXPECT_EQ(busy.clipboard.snapshot_clipboard().kind, Kind::kUnavailable);
}

TEST(ClipboardWrite, TextAndPrivacyFormats) {
  Fixture f;
  ASSERT_TRUE(f.clipboard.write_clipboard_text(""));
  ASSERT_EQ(f.platform.clipboard.size(), 1u);
  EXPECT_EQ(f.platform.clipboard[0], (ClipboardItem{kTextFormat, {0, 0}}));

  ASSERT_TRUE(f.clipboard.write_clipboard_text_unmonitored("hé"));
  ASSERT_EQ(f.platform.clipboard.size(), 4u);
  EXPECT_EQ(f.platform.clipboard[0].data, (Bytes{'h', 0, 0xE9, 0, 0, 0}));
  const Bytes zero(4, 0);
  EXPECT_EQ(f.platform.clipboard[1], (ClipboardItem{"ExcludeClipboardContentFromMonitorProcessing", zero}));
  EXPECT_EQ(f.platform.clipboard[2], (ClipboardItem{"CanIncludeInClipboardHistory", zero}));
  EXPECT_EQ(f.platform.clipboard[3], (ClipboardItem{"CanUploadToCloudClipboard", zero}));

  // A rejected privacy format stops the write; the formats before it stay.
  f.platform.rejected_formats = {"CanIncludeInClipboardHistory"};
  EXPECT_EQ(f.clipboard.write_clipboard_text_unmonitored("a").error(), "clipboard rejected the data");
  EXPECT_EQ(f.platform.clipboard.size(), 2u);
  EXPECT_FALSE(f.platform.clipboard_open);
}

TEST(ClipboardRead, TextEndsAtNulAndNonTextReadsEmpty) {
  Fixture f;
  f.platform.clipboard = {{kTextFormat, {'a', 0, 'b', 0, 0, 0, 'c', 0}}};
  EXPECT_EQ(f.clipboard.read_clipboard_text(), "ab");
  f.platform.clipboard = {{"PNG", bytes("\x89PNG")}};
  EXPECT_EQ(f.clipboard.read_clipboard_text(), "");
}

// What the user had copied must come back whole after a dictation paste.
TEST(ClipboardSnapshot, RestoresEveryFormatByTable) {
  const Bytes zero(4, 0);
  struct Case {
    std::string label;
    std::vector<ClipboardItem> before;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"text", {{kTextFormat, {'h', 0, 'i', 0, 0, 0}}}, Kind::kFull},
      {"text with one privacy format",
       {{kTextFormat, {'h', 0, 0, 0}}, {"CanIncludeInClipboardHistory", zero}},
       Kind::kFull},
      {"image only", {{"#8", bytes("BITMAPINFO...pixels")}, {"PNG", bytes("\x89PNG...")}}, Kind::kFull},
      {"rich text, HTML and text",
       {{"Rich Text Format", bytes("{\\rtf1 hi}")},
        {"HTML Format", bytes("<b>hi</b>")},
        {kTextFormat, {'h', 0, 'i', 0, 0, 0}}},
       Kind::kFull},
      {"file list", {{"#15", bytes("DROPFILES C:\\a.txt")}}, Kind::kFull},
      {"nothing", {}, Kind::kEmpty},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.platform.clipboard = c.before;
    auto snapshot = f.clipboard.snapshot_clipboard();
    EXPECT_EQ(snapshot.kind, c.kind) << c.label;
    ASSERT_TRUE(f.clipboard.write_clipboard_text_unmonitored("dictated")) << c.label;
    ASSERT_TRUE(f.clipboard.restore_clipboard(snapshot)) << c.label;
    EXPECT_EQ(f.platform.clipboard, c.before) << c.label;
  }
}

TEST(ClipboardSnapshot, FallsBackToTextWhenItCannotHoldTheWhole) {
  const Bytes zero(4, 0);
  Fixture f;
  f.platform.clipboard = {{kTextFormat, {'o', 0, 'k', 0, 0, 0}},
                          {"CanUploadToCloudClipboard", zero},
                          {"PNG", Bytes(kClipboardSnapshotLimit, 1)}};
  auto snapshot = f.clipboard.snapshot_clipboard();
  EXPECT_EQ(snapshot.kind, Kind::kText);
  EXPECT_EQ(snapshot.text, "ok");
  EXPECT_EQ(snapshot.formats, std::vector<std::string>{"CanUploadToCloudClipboard"});
  ASSERT_TRUE(f.clipboard.restore_clipboard(snapshot));
  EXPECT_EQ(f.platform.clipboard, (std::vector<ClipboardItem>{{kTextFormat, {'o', 0, 'k', 0, 0, 0}},
                                                               {"CanUploadToCloudClipboard", zero}}));

  Fixture unreadable;
  unreadable.platform.clipboard = {{kTextFormat, {'o', 0, 0, 0}}, {"Odd", bytes("x")}};
  unreadable.platform.unreadable_formats = {"Odd"};
  EXPECT_EQ(unreadable.clipboard.snapshot_clipboard().kind, Kind::kText);
}

TEST(ClipboardSnapshot, NothingKeepableIsUnavailableAndRestoreLeavesTheClipboard) {
  Fixture f;
  f.platform.clipboard = {{"#2", bytes("HBITMAP")}};
  f.platform.unkeepable_formats = {"#2"};
  auto snapshot = f.clipboard.snapshot_clipboard();
  EXPECT_EQ(snapshot.kind, Kind::kUnavailable);
  f.platform.set_clipboard_text("later");
  ASSERT_TRUE(f.clipboard.restore_clipboard(snapshot));
  EXPECT_EQ(f.platform.clipboard_text(), "later");
}

TEST(ClipboardSnapshot, EmptyRestoreClearsAndFailuresSurface) {
  Fixture f;
  auto snapshot = f.clipboard.snapshot_clipboard();
  ASSERT_EQ(snapshot.kind, Kind::kEmpty);
  f.platform.set_clipboard_text("x");
  ASSERT_TRUE(f.clipboard.restore_clipboard(snapshot));
  EXPECT_TRUE(f.platform.clipboard.empty());

  f.platform.clipboard = {{"A", bytes("a")}, {"B", bytes("b")}};
  auto full = f.clipboard.snapshot_clipboard();
  f.platform.rejected_formats = {"B"};
  EXPECT_EQ(f.clipboard.restore_clipboard(full).error(), "clipboard rejected the data");
  f.platform.busy_opens = 20;
  EXPECT_EQ(f.clipboard.restore_clipboard(full).error(), "clipboard is busy in another app");
}

TEST(ClipboardSequence, MovesWithEveryWrite) {
  Fixture f;
  auto before = f.clipboard.get_clipboard_sequence_number();
  ASSERT_TRUE(f.clipboard.write_clipboard_text("x"));
  EXPECT_NE(f.clipboard.get_clipboard_sequence_number(), before);
}

std::vector<std::size_t> call_sizes(const FakePlatform& p) {
  std::vector<std::size_t> sizes;
  for (const auto& call : p.sent) sizes.push_back(call.events.size());
  return sizes;
}

TEST(Keystrokes, PasteAndCopySendOneTaggedCtrlChord) {
  Fixture f;
  f.platform.keys_down = {vk::kControl, vk::kLControl};  // a held Ctrl does not delay
  ASSERT_TRUE(f.keys.send_paste_shortcut());
  ASSERT_TRUE(f.keys.send_copy_shortcut());
  const std::vector<KeyEvent> paste{{vk::kControl, false, false}, {vk::kV, false, false},
                                    {vk::kV, true, false}, {vk::kControl, true, false}};
  ASSERT_EQ(f.platform.sent.size(), 2u);
  EXPECT_EQ(f.platform.sent[0].events, paste);
  EXPECT_EQ(f.platform.sent[1].events[1], (KeyEvent{vk::kC, false, false}));
  EXPECT_EQ(f.clock.elapsed(), 0ms);
}

TEST(Keystrokes, HeldModifiersBlockUntilTheLimit) {
  struct Case {
    std::uint16_t held;
    bool paste;
    std::chrono::milliseconds at_least;
  };
  for (auto c : {Case{vk::kLWin, true, 10000ms}, Case{vk::kShift, false, 600ms}, Case{vk::kMenu, false, 600ms},
                 Case{vk::kRWin, true, 10000ms}}) {
    Fixture f;
    f.platform.keys_down = {c.held};
    auto r = c.paste ? f.keys.send_paste_shortcut() : f.keys.send_copy_shortcut();
    EXPECT_EQ(r.error(), "modifier keys still held") << c.held;
    EXPECT_TRUE(f.platform.sent.empty());
    EXPECT_GE(f.clock.elapsed(), c.at_least);
    EXPECT_LE(f.clock.elapsed(), c.at_least + 15ms);
    EXPECT_EQ(f.clock.sleeps().front(), 15ms);
  }
}

TEST(Keystrokes, BlockedSendIsReported) {
  Fixture f;
  f.platform.insert_limit = 3;
  EXPECT_EQ(f.keys.send_paste_shortcut().error(), "Windows blocked the simulated keystrokes");
  EXPECT_EQ(f.keys.select_backwards(95).error(), "Windows blocked the simulated keystrokes");
  EXPECT_EQ(f.platform.sent.size(), 2u);  // no further batch after the refused one
}

TEST(SelectBackwards, BatchesOfFortyWithPausesThenSettles) {
  struct Case {
    std::uint32_t count;
    std::vector<std::size_t> calls;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  const std::vector<Case> cases = {
      {1, {4}, {80ms}},
      {50, {82, 22}, {5ms, 80ms}},
      {51, {82, 24}, {5ms, 125ms}},
      {95, {82, 82, 32}, {5ms, 5ms, 147ms}},
      {2800, std::vector<std::size_t>(70, 82), {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.keys.select_backwards(c.count));
    EXPECT_EQ(call_sizes(f.platform), c.calls) << c.count;
    auto sleeps = f.clock.sleeps();
    if (c.count == 2800) {
      EXPECT_EQ(sleeps.back(), 1500ms);
    } else {
      EXPECT_EQ(sleeps, std::vector<Clock::Duration>(c.sleeps.begin(), c.sleeps.end())) << c.count;
    }
  }
  Fixture f;
  const auto& first = (f.keys.select_backwards(2), f.platform.sent.at(0).events);
  EXPECT_EQ(first, (std::vector<KeyEvent>{{vk::kShift, false, false},
                                          {vk::kLeft, false, true},
                                          {vk::kLeft, true, true},
                                          {vk::kLeft, false, true},
                                          {vk::kLeft, true, true},
                                          {vk::kShift, true, false}}));
}

TEST(SelectBackwards, ZeroReturnsAtOnceEvenWithShiftHeld) {
  Fixture f;
  f.platform.keys_down = {vk::kShift};
  EXPECT_TRUE(f.keys.select_backwards(0));
  EXPECT_TRUE(f.platform.sent.empty());
  EXPECT_EQ(f.clock.elapsed(), 0ms);
}

}  // namespace
}  // namespace fenlo::platform
