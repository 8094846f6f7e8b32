// The default window icon of the built-in configuration on a real GTK window under a private Xvfb.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstring>

#include "config/app_config.hpp"
#include "desktop/gtk/gtk_app.hpp"

namespace fenlo::desktop {
namespace {

TEST(GtkIcon, WindowsTakeTheConfiguredSixteenPixelIcon) {
  AppConfig config;
  WindowConfig main;
  main.label = "main";
  main.url = "/";
  main.visible = false;
  config.windows.push_back(main);
  config.default_window_icon = AppConfig::Icon{config::default_window_icon_rgba(), 16, 16};
  auto runner = gtk::build(AppSpec{}, std::move(config), {});
  ASSERT_TRUE(runner) << runner.error();

  GList* icons = gtk_window_get_default_icon_list();
  ASSERT_EQ(g_list_length(icons), 1u);
  auto* pixbuf = GDK_PIXBUF(icons->data);
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 16);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 16);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  const auto rgba = config::default_window_icon_rgba();
  ASSERT_EQ(rgba.size(), 1024u);
  // Not a blank square: some pixels are drawn, some are clear.
  int drawn = 0;
  for (std::size_t i = 3; i < rgba.size(); i += 4) drawn += rgba[i] > 0 ? 1 : 0;
  EXPECT_GT(drawn, 0);
  EXPECT_LT(drawn, 256);
  EXPECT_EQ(std::memcmp(gdk_pixbuf_read_pixels(pixbuf), rgba.data(), rgba.size()), 0);
  g_list_free(icons);
}

}  // namespace
}  // namespace fenlo::desktop
