// Text injection through the Linux platform layer: the paste reaches a real X11 text window and
// the user's clipboard (an image and its caption here) comes back afterwards.
#include <gtest/gtest.h>

#include "platform/linux/linux_platform.hpp"
#include "dictation/text_inject.hpp"
// X11 after GoogleTest: its macros would break GoogleTest's own names.
#include "platform/x11_text_window.hpp"

namespace fenlo::dictation {
namespace {

TEST(TextInjectX11, PastesIntoATextWindowAndRestoresTheClipboard) {
  auto opened = platform::linux::LinuxPlatform::open();
  ASSERT_TRUE(opened) << opened.error();
  auto& platform = **opened;
  SystemClock clock;
  platform::SystemClipboard clipboard(platform, clock);
  platform::SystemKeystrokes keys(platform, clock);
  TextInjector injector(clipboard, keys, clock);

  // What the user had copied, owned by another application.
  auto other = platform::linux::ClipboardOwner::start("");
  const platform::Bytes png(5000, 7);
  ASSERT_TRUE(other->own({{"image/png", png}, {"UTF8_STRING", {'c', 'a', 'p'}}}));

  testing::X11TextWindow editor("Editor");
  ASSERT_TRUE(editor.ok());
  auto receipt = injector.inject_text("Dictated sentence.");
  ASSERT_TRUE(receipt) << receipt.error().message();
  ASSERT_TRUE(editor.wait_until([&] { return editor.text() == "Dictated sentence."; })) << editor.text();
  injector.restore_clipboard_after_paste(*receipt);

  auto reader = platform::linux::ClipboardReader::open("");
  auto image = reader->convert("image/png", 1 << 20);
  ASSERT_TRUE(image && *image);
  EXPECT_EQ(**image, png);
  EXPECT_EQ(clipboard.read_clipboard_text(), "cap");
}

}  // namespace
}  // namespace fenlo::dictation
