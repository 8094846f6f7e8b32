/*
 * Runs the text injector on the real clipboard and keystroke classes, with a fake platform and a
 * stepped clock beneath them. A successful injection returns a receipt, and the later restore call
 * needs that receipt to decide whether the earlier clipboard comes back. The checks read the
 * fake's clipboard entries and sent key batches, and the sleeps and elapsed time the clock
 * recorded.
 */
#include <gtest/gtest.h>

#include "platform/fake/fake_platform.hpp"
#include "support/log_capture.hpp"
#include "support/clocks.hpp"
#include "dictation/text_inject.hpp"

namespace fenlo::dictation {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardItem;
using platform::fake::kTextFormat;

// The order of the members matters: they are built from top to bottom, and each one after the
// clock is constructed from those above it.
struct Fixture {
  test::StepClock clock;
  platform::fake::FakePlatform platform{&clock};
  platform::SystemClipboard clipboard{platform, clock};
  platform::SystemKeystrokes keys{platform, clock};
  TextInjector injector{clipboard, keys, clock};
};

platform::Bytes bytes(std::string_view s) { return platform::Bytes(s.begin(), s.end()); }

// The paste must give back whatever the user had copied, not only its plain text.
TEST(TextInject, PastesAndRestoresTheWholeClipboard) {
  const platform::Bytes zero(4, 0);
  const std::vector<std::vector<ClipboardItem>> befores = {
      {},
      {{kTextFormat, {'a', 0, 0, 0}}, {"ExcludeClipboardContentFromMonitorProcessing", zero}},
      {{"#8", bytes("DIB pixels")}, {"PNG", bytes("\x89PNG")}},
      {{"#15", bytes("DROPFILES C:\\report.pdf")}, {"Preferred DropEffect", bytes("\x01\0\0\0")}},
      {{"HTML Format", bytes("<i>x</i>")}, {"Rich Text Format", bytes("{\\rtf1 x}")}, {kTextFormat, {'x', 0, 0, 0}}},
  };
  for (const auto& before : befores) {
    // A new fixture per case, so the sent batches and recorded sleeps hold this paste alone.
    Fixture f;
    f.platform.clipboard = before;
    auto receipt = f.injector.inject_text("dictated");
    ASSERT_TRUE(receipt);
    ASSERT_EQ(f.platform.sent.size(), 1u);
    EXPECT_EQ(f.platform.sent[0].events[1].vk, platform::vk::kV);
    EXPECT_EQ(f.platform.clipboard_text(), "dictated");
    EXPECT_EQ(f.platform.clipboard.size(), 4u);  // the text and the three privacy formats
    f.injector.restore_clipboard_after_paste(*receipt);
    EXPECT_EQ(f.platform.clipboard, before);
    EXPECT_EQ(f.clock.sleeps().back(), 500ms);
  }
}

TEST(TextInject, LeavesANewerClipboardAlone) {
  Fixture f;
  f.platform.set_clipboard_text("old");
  auto receipt = f.injector.inject_text("dictated");
  ASSERT_TRUE(receipt);
  f.platform.set_clipboard_text("copied meanwhile");
  // Capturing starts after the paste, so the exact comparison below sees only what the restore
  // logs.
  test::LogCapture log("fenlo_lib::text_inject");
  f.injector.restore_clipboard_after_paste(*receipt);
  EXPECT_EQ(f.platform.clipboard_text(), "copied meanwhile");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info Clipboard changed after paste; leaving it as is"});
}

TEST(TextInject, UnkeepableClipboardGetsPlainTextThatStays) {
  Fixture f;
  f.platform.clipboard = {{"#2", bytes("HBITMAP")}};
  f.platform.unkeepable_formats = {"#2"};
  auto receipt = f.injector.inject_text("dictated");
  ASSERT_TRUE(receipt);
  // Without a snapshot the restore has nothing to put back, which is why the dictated text is
  // still there at the end.
  EXPECT_FALSE(receipt->snapshot);
  EXPECT_EQ(f.platform.clipboard.size(), 1u);  // no privacy formats: an ordinary entry
  f.injector.restore_clipboard_after_paste(*receipt);
  EXPECT_EQ(f.platform.clipboard_text(), "dictated");
}

TEST(TextInject, FailuresByTable) {
  Fixture busy;
  // Enough refused opens that the copy gives up. The error comes before any key is sent.
  busy.platform.busy_opens = 1000;
  auto copy_failed = busy.injector.inject_text("x");
  ASSERT_FALSE(copy_failed);
  EXPECT_EQ(copy_failed.error().message(), "Failed to copy text to clipboard: clipboard is busy in another app");
  EXPECT_EQ(copy_failed.error().code(), "clipboard_error");
  EXPECT_TRUE(busy.platform.sent.empty());

  Fixture held;
  // Here the copy succeeds and only the paste fails, because Shift stays down. The text must
  // remain on the clipboard so that the user can paste it by hand.
  held.platform.keys_down = {platform::vk::kShift};
  auto paste_failed = held.injector.inject_text("kept for the user");
  ASSERT_FALSE(paste_failed);
  EXPECT_EQ(paste_failed.error().message(), "Failed to create keyboard event source");
  EXPECT_EQ(paste_failed.error().code(), "paste_simulation_error");
  EXPECT_EQ(held.platform.clipboard_text(), "kept for the user");
  EXPECT_GE(held.clock.elapsed(), 10s);
}

TEST(TextInject, SelectsTheLastInjectedText) {
  Fixture f;
  // A count of zero succeeds without sending anything, while 95 is split over three batches.
  EXPECT_TRUE(f.injector.select_last_injected_text(0));
  EXPECT_TRUE(f.platform.sent.empty());
  EXPECT_TRUE(f.injector.select_last_injected_text(95));
  EXPECT_EQ(f.platform.sent.size(), 3u);
  f.platform.insert_limit = 1;
  EXPECT_EQ(f.injector.select_last_injected_text(3).error().code(), "paste_simulation_error");
}

}  // namespace
}  // namespace fenlo::dictation
