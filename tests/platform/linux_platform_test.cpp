// The Linux backend against a real (private) X server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// X11 after GoogleTest: its macros (None, Bool) would break GoogleTest's own names.
#include <X11/extensions/XTest.h>

#include "base/clock.hpp"
#include "app/foreground.hpp"
#include "platform/clipboard.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/processes.hpp"
#include "platform/x11_text_window.hpp"

namespace fenlo::platform::linux {
namespace {

using Kind = ClipboardSnapshot::Kind;
using ::testing::Contains;
using ::testing::ElementsAre;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::unique_ptr<LinuxPlatform> open_platform() {
  auto opened = LinuxPlatform::open();
  if (!opened) {
    ADD_FAILURE() << opened.error();
    std::abort();
  }
  return std::move(*opened);
}

struct Fixture {
  SystemClock clock;
  std::unique_ptr<LinuxPlatform> platform = open_platform();
  SystemClipboard clipboard{*platform, clock};
  SystemKeystrokes keys{*platform, clock};
};

// What another application reads from the clipboard.
std::optional<Bytes> read_as_other_client(const std::string& target) {
  auto reader = ClipboardReader::open("");
  auto data = reader->convert(target, 64 << 20);
  if (!data || !*data) return std::nullopt;
  return **data;
}

Bytes picture(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 7));
  return b;
}

TEST(LinuxClipboard, TextRoundTripsThroughTheSelection) {
  Fixture f;
  ASSERT_TRUE(f.platform);
  ASSERT_TRUE(f.clipboard.write_clipboard_text("Grüße ✓ line\nnext"));
  EXPECT_EQ(f.clipboard.read_clipboard_text(), "Grüße ✓ line\nnext");
  EXPECT_EQ(read_as_other_client("UTF8_STRING"), bytes("Grüße ✓ line\nnext"));

  ASSERT_TRUE(f.clipboard.write_clipboard_text_unmonitored("secret words"));
  EXPECT_EQ(read_as_other_client("text/plain;charset=utf-8"), bytes("secret words"));
  EXPECT_EQ(read_as_other_client("x-kde-passwordManagerHint"), bytes("secret"));
}

TEST(LinuxClipboard, SnapshotKeepsAnImageAndRichTextAndRestoresThem) {
  Fixture f;
  ASSERT_TRUE(f.platform);
  // Another application owns the clipboard with a picture large enough to need an incremental
  // transfer, the same picture in another encoding, HTML and text.
  auto other = ClipboardOwner::start("");
  const Bytes png = picture(700 * 1024);
  ASSERT_TRUE(other->own({{"image/png", png},
                          {"image/bmp", picture(1000)},
                          {"text/html", bytes("<b>caption</b>")},
                          {"UTF8_STRING", bytes("caption")}}));

  auto snapshot = f.clipboard.snapshot_clipboard();
  ASSERT_EQ(snapshot.kind, Kind::kFull);
  std::vector<std::string> kept;
  for (const auto& item : snapshot.items) kept.push_back(item.format);
  EXPECT_THAT(kept, ElementsAre("image/png", "text/html", "UTF8_STRING"));
  EXPECT_EQ(snapshot.items[0].data, png);

  ASSERT_TRUE(f.clipboard.write_clipboard_text_unmonitored("dictated"));
  EXPECT_EQ(read_as_other_client("UTF8_STRING"), bytes("dictated"));
  EXPECT_EQ(read_as_other_client("image/png"), std::nullopt);

  ASSERT_TRUE(f.clipboard.restore_clipboard(snapshot));
  EXPECT_EQ(read_as_other_client("image/png"), png);
  EXPECT_EQ(read_as_other_client("text/html"), bytes("<b>caption</b>"));
  EXPECT_EQ(f.clipboard.read_clipboard_text(), "caption");
}

TEST(LinuxClipboard, HtmlGoesOutWithItsTextAlternative) {
  Fixture f;
  ASSERT_TRUE(f.platform);
  ASSERT_TRUE(f.clipboard.write_clipboard_html("<p>Grüße <b>bold</b></p>", "Grüße bold"));
  EXPECT_EQ(read_as_other_client("text/html"), bytes("<p>Grüße <b>bold</b></p>"));
  EXPECT_EQ(read_as_other_client("UTF8_STRING"), bytes("Grüße bold"));
  EXPECT_EQ(read_as_other_client(std::string(kHtmlClipboardFormat)), std::nullopt);
}

TEST(LinuxClipboard, EmptyClipboardSnapshotAndClear) {
  Fixture f;
  ASSERT_TRUE(f.platform);
  ASSERT_TRUE(f.clipboard.clear_clipboard());
  auto snapshot = f.clipboard.snapshot_clipboard();
  EXPECT_EQ(snapshot.kind, Kind::kEmpty);
  ASSERT_TRUE(f.clipboard.write_clipboard_text("x"));
  ASSERT_TRUE(f.clipboard.restore_clipboard(snapshot));
  EXPECT_EQ(read_as_other_client("UTF8_STRING"), std::nullopt);
  EXPECT_EQ(f.clipboard.read_clipboard_text(), "");
}

TEST(LinuxClipboard, SequenceMovesWhenAnyClientTakesTheSelection) {
  Fixture f;
  ASSERT_TRUE(f.platform);
  auto first = f.clipboard.get_clipboard_sequence_number();
  ASSERT_TRUE(first);
  EXPECT_EQ(f.clipboard.get_clipboard_sequence_number(), first);

  auto other = ClipboardOwner::start("");
  ASSERT_TRUE(other->own({{"UTF8_STRING", bytes("theirs")}}));
  auto second = f.clipboard.get_clipboard_sequence_number();
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);

  ASSERT_TRUE(f.clipboard.write_clipboard_text("ours"));
  auto third = f.clipboard.get_clipboard_sequence_number();
  EXPECT_GT(*third, *second);
  EXPECT_EQ(f.clipboard.get_clipboard_sequence_number(), third);
}

TEST(LinuxKeystrokes, PasteAndSelectionReachARealTextWindow) {
  Fixture f;
  ASSERT_TRUE(f.platform);
  testing::X11TextWindow editor("Notes - editor");
  ASSERT_TRUE(editor.ok());
  ASSERT_TRUE(f.clipboard.write_clipboard_text("hello world"));
  ASSERT_TRUE(f.keys.send_paste_shortcut());
  ASSERT_TRUE(editor.wait_until([&] { return editor.text() == "hello world"; })) << editor.text();

  ASSERT_TRUE(f.keys.select_backwards(5));
  ASSERT_TRUE(editor.wait_until([&] { return editor.selected() == "world"; })) << editor.selected();
  ASSERT_TRUE(f.clipboard.write_clipboard_text("there"));
  ASSERT_TRUE(f.keys.send_paste_shortcut());
  EXPECT_TRUE(editor.wait_until([&] { return editor.text() == "hello there"; })) << editor.text();
}

TEST(LinuxKeys, HeldModifiersAreSeenAndBlockTheCopy) {
  Fixture f;
  ASSERT_TRUE(f.platform);
  Display* user = XOpenDisplay(nullptr);
  KeyCode shift = XKeysymToKeycode(user, XK_Shift_L);
  XTestFakeKeyEvent(user, shift, True, CurrentTime);
  XSync(user, False);
  EXPECT_TRUE(f.platform->is_key_down(vk::kShift));
  EXPECT_FALSE(f.platform->is_key_down(vk::kLWin));
  EXPECT_EQ(f.keys.send_copy_shortcut().error(), "modifier keys still held");
  XTestFakeKeyEvent(user, shift, False, CurrentTime);
  XSync(user, False);
  EXPECT_FALSE(f.platform->is_key_down(vk::kShift));
  XCloseDisplay(user);
}

TEST(LinuxWindows, ForegroundWindowTitleAndApplication) {
  Fixture f;
  ASSERT_TRUE(f.platform);
  Applications apps(*f.platform);
  testing::X11TextWindow editor("Quarterly report.odt — Writer");
  ASSERT_TRUE(editor.ok());
  EXPECT_EQ(f.platform->foreground_window(), editor.window());
  EXPECT_EQ(apps.get_foreground_window_title(), "Quarterly report.odt — Writer");
  auto app = apps.get_foreground_app_name();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->process_name, "linux_platform_test");
  EXPECT_EQ(app->name, "linux_platform_test");
  EXPECT_EQ(apps.find_running_app_executable("LINUX_PLATFORM_TEST"), f.platform->process_image_path(getpid()));
  EXPECT_TRUE(f.platform->idle_time());
}

TEST(LinuxWindows, ActivationBringsAnEarlierWindowBackToTheForeground) {
  Fixture f;
  testing::X11TextWindow first("First");
  testing::X11TextWindow second("Second");
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_EQ(f.platform->foreground_window(), second.window());
  app::PlatformForeground control(*f.platform, [&](NativeWindow w) { return f.platform->activate_window(w); });
  EXPECT_TRUE(control.set_foreground_window(first.window()));
  EXPECT_EQ(control.foreground_window(), first.window());
}

TEST(LinuxLanguages, FromLocaleVariables) {
  EXPECT_THAT(ui_languages_from_environment("fr_CH:de", nullptr, nullptr, "de_CH.UTF-8"),
              ElementsAre("fr-CH", "de", "de-CH"));
  EXPECT_THAT(ui_languages_from_environment(nullptr, "C.UTF-8", "en_GB", "de_DE"), ElementsAre());
  EXPECT_THAT(ui_languages_from_environment("", nullptr, "pt_BR.utf8@x", "de_DE"), ElementsAre("pt-BR"));
  EXPECT_THAT(ui_languages_from_environment("fr", nullptr, nullptr, nullptr), ElementsAre());
}

}  // namespace
}  // namespace fenlo::platform::linux
