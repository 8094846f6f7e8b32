// The meeting overlay as a real GTK window on a private X server: it never takes the keyboard
// focus from the window the user types in, neither when it appears nor when it is clicked, and a
// show right after a hide keeps it on screen.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>

#include "base/state_files.hpp"
#include "desktop/builder.hpp"
#include "desktop/gtk/gtk_app.hpp"
#include "meeting/recording/overlay.hpp"
#include "support/temp_dir.hpp"

namespace fenlo::meeting {
namespace {

using namespace std::chrono_literals;

// Every page is empty: the window is what is tested, not what it shows.
class BlankAssets final : public desktop::AssetSource {
 public:
  // The path is ignored, so the typing window's "/" and whatever page the overlay asks for both
  // load without an error.
  std::optional<desktop::Asset> get(std::string_view) const override {
    return desktop::Asset{"text/html", "<!doctype html><html><body></body></html>"};
  }
};

TEST(MeetingOverlayGtk, NeverTakesTheFocusAndAQuickShowWinsOverAHide) {
  test::TempDir dir;
  persist::FileWriter writer;
  SystemClock clock;
  settings::SettingsStore settings(dir.path() / "settings.json", writer, clock, [] { return std::vector<std::string>{}; });
  app::WindowState windows;

  desktop::AppConfig config;
  desktop::WindowConfig typing;
  typing.label = "typing";
  typing.url = "/";
  typing.width = 400;
  typing.height = 300;
  typing.x = 0;
  typing.y = 0;
  config.windows.push_back(typing);
  config.assets = std::make_shared<BlankAssets>();
  auto runner = desktop::gtk::build(desktop::AppSpec{}, std::move(config), {});
  ASSERT_TRUE(runner) << runner.error();
  recording::MeetingOverlay overlay({.app = (*runner)->handle(), .windows = windows, .settings = settings});
  // A connection of the test's own, beside the toolkit's, so that focus and clicks are checked
  // with the X server itself and not with what GTK believes.
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  // Set only in the innermost callback. An ASSERT that fails inside a lambda leaves just that
  // lambda, so this flag shows that the whole chain ran.
  bool checked = false;
  ::Window focused_before = 0;

  auto focus = [x] {
    ::Window now = 0;
    int revert = 0;
    XGetInputFocus(x, &now, &revert);
    return now;
  };
  int code = (*runner)->run([&](desktop::App& a, const desktop::RunEvent& event) {
    if (event.kind != desktop::RunEventKind::Ready) return;
    (void)a.get_window("typing")->set_focus();
    // The focus request needs time to take effect. The reference window is read after it and
    // before the overlay exists.
    a.run_on_main_after(300ms, [&] {
      focused_before = focus();
      overlay.create_meeting_overlay();
      ASSERT_TRUE(overlay.show_meeting_overlay());
      // Hide and show follow each other in one callback, so the loop gets no turn between them and
      // the hide's delayed part is still pending when the show comes. The check 300 ms later is
      // well past that delay.
      overlay.hide_meeting_overlay();
      ASSERT_TRUE(overlay.show_inner(false, false)) << "within 50 ms of the hide";
      a.run_on_main_after(300ms, [&] {
        auto window = a.get_window(recording::kMeetingOverlayLabel);
        ASSERT_TRUE(window);
        EXPECT_TRUE(*window->is_visible()) << "the later show won";
        EXPECT_EQ(focus(), focused_before) << "shown without taking the focus";
        auto handle = window->native_handle();
        ASSERT_TRUE(handle);
        // The hints are allocated by Xlib and freed below. The input field means something only
        // when InputHint is set in the flags, hence the two checks.
        XWMHints* hints = XGetWMHints(x, static_cast<::Window>(*handle));
        ASSERT_NE(hints, nullptr);
        EXPECT_TRUE(hints->flags & InputHint);
        EXPECT_FALSE(hints->input) << "any window manager is told never to focus it";
        XFree(hints);
        auto position = window->position();
        ASSERT_TRUE(position);
        // With no source window the pointer moves to root coordinates, here 20 px inside the
        // overlay's top left corner, so that the fake click lands on it.
        XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, static_cast<int>(position->x) + 20,
                     static_cast<int>(position->y) + 20);
        XTestFakeButtonEvent(x, 1, True, CurrentTime);
        XTestFakeButtonEvent(x, 1, False, CurrentTime);
        // Xlib buffers requests. Without this the click might reach the server only with the next
        // focus query, and the 200 ms would give it no time to act.
        XSync(x, False);
        a.run_on_main_after(200ms, [&] {
          EXPECT_EQ(focus(), focused_before) << "a click leaves the focus where it was";
          checked = true;
          a.exit(0);
        });
      });
    });
    // If a callback gives up early, nothing else calls exit, and the loop would run on forever.
    // This ends it with code 1, which the check below reports.
    a.run_on_main_after(30s, [&a] { a.exit(1); });
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(checked);
  XCloseDisplay(x);
}

}  // namespace
}  // namespace fenlo::meeting
