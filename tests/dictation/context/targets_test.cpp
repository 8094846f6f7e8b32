/*
 * Checks how a selection is fetched with the copy shortcut, how the source of a dictation's
 * context is chosen, and how the foreground window is described. The copy tests run on a fake
 * application that answers Ctrl+C, and they check the clipboard afterwards as well as the returned
 * text. Choosing the source needs no platform: the test passes in the texts, the application and
 * the time.
 */
#include <gtest/gtest.h>

#include "dictation/context/targets.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/clocks.hpp"

namespace fenlo::dictation::context {
namespace {

using namespace std::chrono_literals;
using platform::fake::kTextFormat;

// A target application that copies its selection when it receives Ctrl+C.
struct Fixture {
  test::StepClock clock;
  platform::fake::FakePlatform platform{&clock};
  platform::SystemClipboard clipboard{platform, clock};
  platform::SystemKeystrokes keys{platform, clock};
  // While this is empty the application has nothing selected, and Ctrl+C leaves the clipboard as
  // it was.
  std::optional<std::string> selection;

  Fixture() {
    platform.on_send = [this](std::span<const platform::KeyEvent> events) {
      if (selection && events.size() == 4 && events[1].vk == platform::vk::kC) platform.set_clipboard_text(*selection);
    };
  }
};

TEST(ContextCopyCapture, CopiesTheSelectionAndPutsTheClipboardBack) {
  Fixture f;
  // Two formats are present, one of them not text, so putting back only the text would fail the
  // comparison.
  f.platform.clipboard = {{"PNG", {1, 2, 3}}, {kTextFormat, {'o', 0, 0, 0}}};
  const auto before = f.platform.clipboard;
  f.selection = "selected words";
  EXPECT_EQ(capture_selection_via_copy(f.clipboard, f.keys, f.clock), "selected words");
  EXPECT_EQ(f.platform.clipboard, before);

  Fixture empty;  // an empty clipboard is empty again afterwards
  empty.selection = "x";
  EXPECT_EQ(capture_selection_via_copy(empty.clipboard, empty.keys, empty.clock), "x");
  EXPECT_TRUE(empty.platform.clipboard.empty());
}

TEST(ContextCopyCapture, GivesNothingByTable) {
  {  // the copy changes nothing: 12 polls of 20 ms, clipboard untouched
    Fixture f;
    f.platform.set_clipboard_text("mine");
    EXPECT_EQ(capture_selection_via_copy(f.clipboard, f.keys, f.clock), std::nullopt);
    // StepClock adds up sleeps instead of waiting, so the whole polling time can be compared
    // exactly.
    EXPECT_EQ(f.clock.elapsed(), 240ms);
    EXPECT_EQ(f.platform.clipboard_text(), "mine");
  }
  {  // a blank selection counts as none
    Fixture f;
    f.selection = " \n ";
    EXPECT_EQ(capture_selection_via_copy(f.clipboard, f.keys, f.clock), std::nullopt);
    // The blank text did reach the clipboard, so it must be taken off again even though the result
    // is empty.
    EXPECT_TRUE(f.platform.clipboard.empty());
  }
  {  // content that cannot be put back: no copy is sent at all
    Fixture f;
    f.platform.clipboard = {{"#2", {1}}};
    f.platform.unkeepable_formats = {"#2"};
    // A selection is available, so a copy that was sent would have returned "x". The empty result
    // comes from refusing beforehand.
    f.selection = "x";
    EXPECT_EQ(capture_selection_via_copy(f.clipboard, f.keys, f.clock), std::nullopt);
    EXPECT_TRUE(f.platform.sent.empty());
  }
  {  // modifiers held: the copy is refused
    Fixture f;
    // With Shift down the application would receive Ctrl+Shift+C, which is a different shortcut.
    f.platform.keys_down = {platform::vk::kShift};
    f.selection = "x";
    EXPECT_EQ(capture_selection_via_copy(f.clipboard, f.keys, f.clock), std::nullopt);
    EXPECT_TRUE(f.platform.sent.empty());
  }
}

TEST(ContextResolve, SourcesByTable) {
  const Clock::Instant t0{};
  // The last value is the length of "previous text", 13 characters, and comes back as the number
  // to replace.
  LastInjected last{"previous text", "Writer", t0, 13};
  LastInjected none{};
  // The rows point at the two records above instead of copying them. The after field is the age of
  // the stored dictation, since it is added to t0.
  struct Case {
    std::string label;
    bool has_selection;
    std::optional<std::string> selected;
    const LastInjected* last;
    std::optional<std::string> app;
    std::optional<std::string> before;
    std::chrono::seconds after;
    SelectionContext expected;
  };
  // The first row would also qualify as the previous dictation, so it proves that a selection goes
  // first. The age limit includes 600 s, while 601 s falls back to the text before the cursor.
  // Unknown text before the cursor does not rule out a match, but another application does. Only a
  // "last_dictation" result carries a count to replace.
  const std::vector<Case> cases = {
      {"selection wins", true, "sel", &last, "Writer", "x previous text", 1s, {"sel", "selected_text", std::nullopt}},
      {"right after the last dictation", false, std::nullopt, &last, "Writer", "Hello previous text", 10s,
       {"previous text", "last_dictation", 13}},
      {"no text before the cursor still matches", false, std::nullopt, &last, "Writer", std::nullopt, 600s,
       {"previous text", "last_dictation", 13}},
      {"cursor moved", false, std::nullopt, &last, "Writer", "elsewhere", 10s, {"elsewhere", "before_cursor", std::nullopt}},
      {"too late", false, std::nullopt, &last, "Writer", "previous text", 601s,
       {"previous text", "before_cursor", std::nullopt}},
      {"other application", false, std::nullopt, &last, "Mail", std::nullopt, 5s, {"", "none", std::nullopt}},
      {"nothing stored, blank before", false, std::nullopt, &none, std::nullopt, "  ", 5s, {"", "none", std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_polish_context(c.has_selection, c.selected, *c.last, c.app, c.before, t0 + c.after), c.expected)
        << c.label;
  }
}

TEST(ContextWindow, ReadsTheForegroundAndItsJsonForm) {
  platform::fake::FakePlatform p;
  p.foreground = 1;
  p.windows[1] = {5, "Draft - Writer", {}};
  p.processes[5] = "C:\\Apps\\writer.exe";
  platform::Applications apps(p);
  // Without a reader the application and title are still filled in, and both texts stay absent.
  auto context = read_window_context(apps, nullptr);
  EXPECT_EQ(context, (WindowContext{"writer", "Draft - Writer", std::nullopt, std::nullopt}));
  // The JSON object sorts its keys, so the dump is alphabetical whatever the order of the fields.
  // Absent texts are written as null and not left out.
  EXPECT_EQ(window_context_to_json(context).dump(),
            R"({"app_name":"writer","selected_text":null,"text_before_cursor":null,"window_title":"Draft - Writer"})");
}

}  // namespace
}  // namespace fenlo::dictation::context
