// The overlay as a real GTK window under a private Xvfb: shown while another window holds the
// keyboard focus, it leaves the focus where it was, and sits at the bottom centre of the screen.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "desktop/builder.hpp"
#include "desktop/gtk/gtk_app.hpp"
#include "dictation/overlay.hpp"

namespace fenlo::dictation {
namespace {

using namespace std::chrono_literals;

class PageAssets final : public desktop::AssetSource {
 public:
  std::optional<desktop::Asset> get(std::string_view) const override {
    return desktop::Asset{"text/html", "<!doctype html><html><body>overlay</body></html>"};
  }
};

TEST(OverlayWindow, ShowingItLeavesTheFocusWithTheFocusedWindow) {
  std::mutex mutex;
  std::map<std::string, bool> focused;  // last focus report per window
  std::map<std::string, int> focus_gains;

  desktop::AppSpec decl;
  decl.window_event_handler([&](desktop::Window& w, const desktop::WindowEvent& e) {
    if (e.kind != desktop::WindowEventKind::Focused) return;
    std::lock_guard lock(mutex);
    focused[w.label()] = e.focused;
    if (e.focused) ++focus_gains[w.label()];
  });
  desktop::AppConfig config;
  desktop::WindowConfig editor;
  editor.label = "editor";
  editor.url = "/";
  editor.width = 400;
  editor.height = 300;
  config.windows.push_back(editor);
  config.assets = std::make_shared<PageAssets>();
  auto runner = desktop::gtk::build(std::move(decl), std::move(config), {});
  ASSERT_TRUE(runner.has_value()) << runner.error();

  app::WindowState windows;
  // The overlay goes on the Xvfb screen (1280 x 800, no work-area hints).
  std::unique_ptr<DictationOverlay> overlay;
  bool overlay_visible = false;
  desktop::Position overlay_at;
  const int code = (*runner)->run([&](desktop::App& app, const desktop::RunEvent& event) {
    if (event.kind != desktop::RunEventKind::Ready) return;
    overlay = std::make_unique<DictationOverlay>(app, windows);
    overlay->ensure_dictation_overlay();
    (void)app.get_window("editor")->set_focus();
    app.run_on_main_after(500ms, [&] {
      overlay->show_dictation_overlay_pill();
      app.run_on_main_after(300ms, [&] {
        overlay->show_dictation_overlay_alert("dictation-busy", nullptr);
        app.run_on_main_after(700ms, [&] {
          auto w = app.get_window(kOverlayLabel);
          overlay_visible = w && w->is_visible().value_or(false);
          if (w) overlay_at = w->position().value_or(desktop::Position{});
          app.exit(0);
        });
      });
    });
  });
  EXPECT_EQ(code, 0);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(overlay_visible);
  EXPECT_DOUBLE_EQ(overlay_at.x, 430);  // (1280 - 420) / 2
  EXPECT_DOUBLE_EQ(overlay_at.y, 700);  // 800 - 88 - 12
  EXPECT_EQ(focus_gains["editor"], 1);
  EXPECT_TRUE(focused["editor"]);
  EXPECT_EQ(focus_gains[std::string(kOverlayLabel)], 0);
}

}  // namespace
}  // namespace fenlo::dictation
