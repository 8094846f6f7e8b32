// The built-in configuration: values other code relies on, the version and the update address.
#include <gtest/gtest.h>

#include "config/app_config.hpp"

namespace fenlo::config {
namespace {

TEST(AppConfig, ContextCarriesTheConfiguredValues) {
  auto context = build_app_context(embedded_asset_set());
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->app.identifier, "ai.fenlo.dictation");
  EXPECT_EQ(context->app.version, "0.8.25");
  EXPECT_EQ(context->package.version, (SemVer{0, 8, 25, "", ""}));
  EXPECT_EQ(context->package.name, "Fenlo");
  EXPECT_EQ(context->package.description, "Fenlo desktop app");
  EXPECT_EQ(context->app.deep_link_schemes, std::vector<std::string>{"zidodad-ozarozi"});
  ASSERT_EQ(context->app.windows.size(), 1u);
  const auto& main = context->app.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Fenlo");
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 800);
  EXPECT_EQ(main.min_width, 640);
  EXPECT_EQ(main.min_height, 600);
  EXPECT_TRUE(main.center);
  EXPECT_EQ(context->main_window.background_color, "#F1EEE6");
  EXPECT_TRUE(context->main_window.background_throttling_disabled);
  EXPECT_EQ(context->single_instance.mutex, "ai.fenlo.dictation-sim");
  EXPECT_EQ(context->single_instance.window_class, "ai.fenlo.dictation-sic");
  EXPECT_EQ(context->single_instance.window_title, "ai.fenlo.dictation-siw");
  ASSERT_TRUE(context->app.assets);
  EXPECT_TRUE(context->app.assets->get("/index.html"));

  const auto& plugins = context->plugins;
  EXPECT_EQ(plugins.begin().key(), "deep-link");
  EXPECT_EQ(plugins["updater"]["endpoints"][0], "https://updates.fenlo.app/channels/{{target}}/{{arch}}.json");
  EXPECT_EQ(plugins["updater"]["windows"]["installMode"], "quiet");
}

TEST(AppConfig, FillsTheUpdateAddress) {
  EXPECT_EQ(fill_update_endpoint(kUpdateEndpointTemplate, "stable-windows"),
            "https://updates.fenlo.app/channels/stable-windows/x86_64.json");
  EXPECT_EQ(fill_update_endpoint(kUpdateEndpointTemplate, std::nullopt),
            "https://updates.fenlo.app/channels/windows/x86_64.json");
  EXPECT_EQ(fill_update_endpoint("/{{arch}}/{{arch}}", "t", "aarch64"), "/aarch64/aarch64");
}

TEST(AppConfig, ParsesSemanticVersions) {
  struct Case {
    const char* text;
    std::optional<SemVer> expected;
  };
  const Case cases[] = {
      {"0.8.25", SemVer{0, 8, 25, "", ""}},
      {"1.2.3-rc.1+build.5", SemVer{1, 2, 3, "rc.1", "build.5"}},
      {"1.2.3-0a.x-y", SemVer{1, 2, 3, "0a.x-y", ""}},
      {"1.2.3+001", SemVer{1, 2, 3, "", "001"}},
      {"01.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-01", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3-a..b", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2.99999999999999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_EQ(v.has_value(), c.expected.has_value()) << c.text;
    if (v) EXPECT_EQ(*v, *c.expected) << c.text;
  }
}

}  // namespace
}  // namespace fenlo::config
