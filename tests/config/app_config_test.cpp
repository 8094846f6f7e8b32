// The built-in configuration: values other code relies on, the version and the update address.
#include <gtest/gtest.h>
#include <sodium.h>

#include "config/app_config.hpp"
#include "config/owned_set.hpp"
#include "desktop/headless/headless.hpp"

namespace fenlo::config {
namespace {

// Builds the application context from the embedded or a small packed asset set and checks it from
// the outside: its fields, the answers of the app origin, and commands sent through a headless
// app. Separate tests cover the helpers that feed it, namely the update address, the version
// parser and the update key check. The packed sets are held by an owner in the test while the
// context built from their view is in use.
TEST(AppConfig, ContextCarriesTheConfiguredValues) {
  auto context = build_app_context(embedded_asset_set());
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->app.identifier, "ai.fenlo.dictation");
  EXPECT_EQ(context->app.version, "0.8.25");
  // The same version is held as text and in parsed form, so a version bump has to change both
  // expectations.
  EXPECT_EQ(context->package.version, (SemVer{0, 8, 25, "", ""}));
  EXPECT_EQ(context->package.name, "Fenlo");
  EXPECT_EQ(context->package.description, "Fenlo desktop app");
  EXPECT_EQ(context->app.deep_link_schemes, std::vector<std::string>{"zidodad-ozarozi"});
  // Fatal on a mismatch, because the next line indexes the first window.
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
  EXPECT_TRUE(main.background_throttling_disabled);
  ASSERT_TRUE(context->app.default_window_icon);
  EXPECT_EQ(context->app.default_window_icon->width, 16);
  // At four bytes a pixel and a width of 16, 1024 bytes make 16 rows.
  EXPECT_EQ(context->app.default_window_icon->rgba.size(), 1024u);
  // The three names share the identifier and differ in their last letter, so a change of
  // identifier changes all of them.
  EXPECT_EQ(context->single_instance.mutex, "ai.fenlo.dictation-sim");
  EXPECT_EQ(context->single_instance.window_class, "ai.fenlo.dictation-sic");
  EXPECT_EQ(context->single_instance.window_title, "ai.fenlo.dictation-siw");
  ASSERT_TRUE(context->app.assets);
  EXPECT_TRUE(context->app.assets->get("/index.html"));

  // Bound as const, so the lookups below cannot insert a missing section and each key has to
  // exist.
  const auto& plugins = context->plugins;
  EXPECT_EQ(plugins.begin().key(), "deep-link");
  // The placeholders are still unfilled in the context; fill_update_endpoint replaces them.
  EXPECT_EQ(plugins["updater"]["endpoints"][0], "https://updates.fenlo.app/channels/{{target}}/{{arch}}.json");
  EXPECT_EQ(plugins["updater"]["windows"]["installMode"], "quiet");
}

TEST(AppConfig, FillsTheUpdateAddress) {
  EXPECT_EQ(fill_update_endpoint(kUpdateEndpointTemplate, "stable-windows"),
            "https://updates.fenlo.app/channels/stable-windows/x86_64.json");
  // Without a target the plain "windows" is used, and the architecture defaults to x86_64 when no
  // third argument is given.
  EXPECT_EQ(fill_update_endpoint(kUpdateEndpointTemplate, std::nullopt),
            "https://updates.fenlo.app/channels/windows/x86_64.json");
  // Both occurrences are replaced, not just the first, and a template without a target placeholder
  // is accepted.
  EXPECT_EQ(fill_update_endpoint("/{{arch}}/{{arch}}", "t", "aarch64"), "/aarch64/aarch64");
}

TEST(AppConfig, ParsesSemanticVersions) {
  struct Case {
    const char* text;
    std::optional<SemVer> expected;
  };
  // Leading zeros are refused in the three numbers and in a numeric pre-release part such as 01,
  // but 0a is not numeric and build metadata may be 001. Empty parts, as in "1.2.3-" or "a..b",
  // are refused, and so is a number too large to hold.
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
    // The fields are compared just for accepted texts; for a refused one both sides are empty.
    if (v) EXPECT_EQ(*v, *c.expected) << c.text;
  }
}

TEST(AppContext, EveryAnswerOfTheAppOriginCarriesThePolicy) {
  // Declared before the context, and so destroyed after it, because the context is built from a
  // view of this set.
  OwnedSet owned(pack_files({{"/index.html", "<p>entry</p>"}, {"/assets/a.js", "1"}}));
  auto context = build_app_context(owned.view());
  ASSERT_TRUE(context) << context.error();
  const desktop::AppConfig& app = context->app;
  ASSERT_EQ(app.page_headers.size(), 1u);
  EXPECT_EQ(app.page_headers[0].first, "Content-Security-Policy");
  // The policy is computed again from the same files, so the header must reflect the assets
  // actually packed.
  EXPECT_EQ(app.page_headers[0].second, content_security_policy(EmbeddedAssets(owned.view())));
  struct Case {
    const char* uri;
    const char* path;
    int status;
    const char* mime;
  };
  // A route without a file gets the entry page with 200. The last host merely begins with
  // localhost, so a prefix comparison would let it in; it must get 404.
  const Case cases[] = {
      {"app://localhost/", "/", 200, "text/html"},
      {"app://localhost/meeting", "/meeting", 200, "text/html"},
      {"app://localhost/assets/a.js", "/assets/a.js", 200, "text/javascript"},
      {"app://localhost.evil/", "/", 404, "text/plain"},
  };
  for (const auto& c : cases) {
    auto answer = desktop::answer_app_request(app, {.uri = c.uri, .method = "GET", .path = c.path, .window_label = "main"});
    EXPECT_EQ(answer.status, c.status) << c.uri;
    EXPECT_EQ(answer.mime_type, c.mime) << c.uri;
    // Checked for the 404 as well, so an error answer carries the policy too.
    EXPECT_EQ(answer.headers, app.page_headers) << c.uri;
  }
}

TEST(AppContext, HeadlessBridgeAppliesTheAccessTablePerWindow) {
  OwnedSet owned(pack_files({{"/index.html", "<p>entry</p>"}}));
  auto context = build_app_context(owned.view());
  ASSERT_TRUE(context) << context.error();
  // Copied now because context->app is moved into the headless app below.
  const auto headers = context->app.page_headers;
  std::vector<std::string> reached;
  desktop::AppSpec decl;
  // Records each command that gets past the access check, with its window, and answers it. An
  // empty list after a call therefore means the refusal came before the handler.
  decl.invoke_handler([&reached](desktop::InvokeRequest& request) {
    reached.push_back(request.window_label + ":" + request.command);
    request.reply.ok(true);
    return true;
  });
  SystemClock clock;
  auto app = desktop::headless::HeadlessApp::create(std::move(decl), std::move(context->app), clock);
  ASSERT_EQ(app->run(nullptr), 0);
  EXPECT_EQ(app->request_page("main", "app://localhost/#/settings")->headers, headers);

  struct Case {
    const char* window;
    const char* command;
    desktop::json args;
    std::optional<std::string> refusal;
  };
  // The settings window is refused a framework command yet may call get_settings, the app's own.
  // For fetch the URL inside clientConfig is checked as well, while fetch_read_body carries just
  // an id and passes without one.
  const Case cases[] = {
      {"tray-popup", "plugin:window|set_theme", {}, std::nullopt},
      {"meeting-overlay", "plugin:window|start_dragging", {}, std::nullopt},
      {"main", "plugin:window|hide", {}, "Command plugin:window|hide not allowed by ACL"},
      {"main", "plugin:log|log", {}, "Command plugin:log|log not allowed by ACL"},
      {"settings", "plugin:window|set_theme", {}, "Command plugin:window|set_theme not allowed by ACL"},
      {"settings", "get_settings", {}, std::nullopt},
      {"auth", "plugin:http|fetch", {{"clientConfig", {{"url", "https://app.fenlo.app/a?b=c"}}}}, std::nullopt},
      {"auth", "plugin:http|fetch", {{"clientConfig", {{"url", "https://localhost/"}}}},
       "url not allowed on the configured scope: https://localhost/"},
      {"auth", "plugin:http|fetch_read_body", {{"rid", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so the comparison below sees this call alone.
    reached.clear();
    std::optional<Result<desktop::json>> answer;
    app->invoke(c.window, c.command, c.args, [&answer](Result<desktop::json> r) { answer = std::move(r); });
    // The answer must be there as soon as invoke returns; the later lines dereference it.
    ASSERT_TRUE(answer) << c.command;
    if (c.refusal) {
      EXPECT_EQ(*answer, fail(*c.refusal)) << c.window << " " << c.command;
      EXPECT_TRUE(reached.empty()) << c.command;
    } else {
      EXPECT_TRUE(answer->has_value()) << c.window << " " << c.command << ": " << answer->error();
      // Comparing the whole list also shows that the handler ran exactly once.
      EXPECT_EQ(reached, std::vector<std::string>{std::string(c.window) + ":" + c.command});
    }
  }
}

// The length from libsodium counts a terminating NUL: 42 bytes need 56 characters, so 57 are
// reserved and the last is cut off again.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

TEST(AppContext, UpdateKeyIsABuildSettingOfTheMinisignForm) {
  // The build's key (the test-only key in development builds, none by default) is carried as is.
  EXPECT_TRUE(check_update_pubkey(update_pubkey()).has_value());
  EXPECT_EQ(plugin_sections()["updater"]["pubkey"], std::string(update_pubkey()));

  // Two letters for the algorithm, eight bytes of key id and 32 bytes of key, 42 in all. The id's
  // length is passed explicitly.
  const std::string key_bytes = std::string("Ed") + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) +
                                std::string(32, '\x2a');
  // The id is written as one hexadecimal number with the low byte last, so the bytes 01 to 08 read
  // 0807060504030201.
  const std::string comment = "untrusted comment: minisign public key 0807060504030201";
  // There are two layers of base64: the key bytes are encoded for their line, then the two-line
  // text is encoded as a whole.
  const std::string good = base64(comment + "\n" + base64(key_bytes) + "\n");
  EXPECT_EQ(plugin_sections(good)["updater"]["pubkey"], good);
  struct Case {
    std::string key;
    bool valid;
  };
  // An empty key is valid and stands for a build without one. Each refused key after the plain
  // text breaks one part of the good form; the short one, for example, keeps 41 of the 42 bytes.
  const Case cases[] = {
      {"", true},
      {good, true},
      {"not base64!", false},
      {base64(comment + "\n" + base64(key_bytes)), false},                        // no final line feed
      {base64(base64(key_bytes) + "\n"), false},                                  // no comment line
      {base64(comment + "\n" + base64("RW" + key_bytes.substr(2)) + "\n"), false},  // not Ed25519
      {base64(comment + "\n" + base64(key_bytes.substr(0, 41)) + "\n"), false},   // short key
      {base64(comment + "\n" + base64(key_bytes) + "\nextra\n"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_update_pubkey(c.key).has_value(), c.valid) << c.key;
}

}  // namespace
}  // namespace fenlo::config
