// The embedded web interface: packing, byte-exact serving, the fallback to the entry page, the
// content-security hashes, and the table this build actually carries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "config/asset_pack.hpp"
#include "config/embedded_assets.hpp"
#include "config/owned_set.hpp"

namespace fenlo::config {
namespace {

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

const std::string kIndex =
    "<!doctype html><html><head><style>body{margin:0}</style>"
    "<script type=\"module\" src=\"/assets/app.js\"></script><script>window.x=1</script></head>"
    "<body><div id=\"root\"></div></body></html>";

std::vector<std::pair<std::string, std::string>> fixture_files() {
  return {{"/index.html", kIndex},
          {"/assets/app.js", "console.log(1);"},
          {"/assets/font.woff2", random_bytes(70000)},
          {"/docs.html", "<p>docs</p>"},
          {"/nested/index.html", "<p>nested</p>"},
          {"/empty.txt", ""}};
}

TEST(EmbeddedAssets, EveryFileRoundTripsByteForByte) {
  OwnedSet owned(pack_files(fixture_files()));
  EmbeddedAssets assets(owned.view());
  auto paths = assets.paths();
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  for (const auto& [path, bytes] : fixture_files()) {
    auto read = assets.read(path);
    ASSERT_TRUE(read && *read) << path;
    EXPECT_EQ(**read, bytes) << path;
  }
  EXPECT_EQ(assets.get("/assets/font.woff2")->mime_type, "font/woff2");
  EXPECT_EQ(assets.get("/assets/app.js")->mime_type, "text/javascript");
}

TEST(EmbeddedAssets, UnknownPathsFallBackToTheEntryPage) {
  OwnedSet owned(pack_files(fixture_files()));
  EmbeddedAssets assets(owned.view());
  struct Case {
    const char* path;
    std::string body;
  };
  const Case cases[] = {
      {"/", kIndex},
      {"/meeting", kIndex},
      {"/assets/missing.js", kIndex},
      {"/Index.html", kIndex},  // lookup is case-sensitive
      {"/docs", "<p>docs</p>"},
      {"/nested", "<p>nested</p>"},
  };
  for (const auto& c : cases) {
    auto asset = assets.get(c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->bytes, c.body) << c.path;
    EXPECT_EQ(asset->mime_type, "text/html") << c.path;
  }
  EXPECT_FALSE(assets.read("/meeting").value());
}

TEST(EmbeddedAssets, HashesMatchTheServedScriptsAndInlineBlocks) {
  OwnedSet owned(pack_files(fixture_files()));
  EmbeddedAssets assets(owned.view());
  // Digests computed outside this code for the fixture's texts.
  const std::string app_js = "'sha256-NcFG924SlHfGQGG8hFEeEJDz1NgFlxPmZj3Us1sfdkI='";
  const std::string style = "'sha256-IAdwN3biDCQ3brrgp1m8kBEsPQYyqfREKOEfeoREopc='";
  const std::string inline_script = "'sha256-hUmDl3yY/7GaaX+Zuy8aEy8IzxgpBs7xccqYHs2/7kQ='";
  EXPECT_EQ(assets.csp_hashes("/docs.html"), std::vector<std::string>{app_js});
  EXPECT_EQ(assets.csp_hashes("/index.html"), (std::vector<std::string>{app_js, inline_script, style}));

  // The policy admits the script files and the entry page's style block, but no inline script:
  // not even the entry page's own.
  std::string policy = content_security_policy(assets);
  auto directive = [&policy](std::string_view name) {
    std::size_t at = policy.find(std::string(name) + " ");
    if (at == std::string::npos) return std::string();
    return policy.substr(at, policy.find(';', at) - at);
  };
  EXPECT_NE(directive("script-src").find(app_js), std::string::npos) << policy;
  EXPECT_EQ(policy.find(inline_script), std::string::npos) << policy;
  EXPECT_NE(directive("style-src").find(style), std::string::npos) << policy;
  EXPECT_EQ(directive("object-src"), "object-src 'none'");
  EXPECT_EQ(directive("frame-ancestors"), "frame-ancestors 'none'");

  // A second entry page's style block is admitted too, and a block two pages share only once.
  auto files = fixture_files();
  files.emplace_back("/overlay.html", "<style>body{margin:0}</style><style>html{opacity:1}</style>");
  OwnedSet two(pack_files(files));
  const std::string two_pages = content_security_policy(EmbeddedAssets(two.view()));
  EXPECT_NE(two_pages.find(style), std::string::npos);
  EXPECT_NE(two_pages.find(csp_hash("html{opacity:1}")), std::string::npos);
  EXPECT_EQ(two_pages.find(style), two_pages.rfind(style));
  // News pictures come from the public site's host alone, not from any web address.
  EXPECT_EQ(directive("img-src"), fmt::format("img-src 'self' data: blob: {}", kNewsImageOrigin));
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(policy.find("ws://"), std::string::npos);

  // The speech stand-in of tests joins connect-src only while set, and only on a loopback address.
  const std::pair<std::string_view, std::string> stand_ins[] = {
      {"127.0.0.1:4567", "ws://127.0.0.1:4567"},
      {"localhost:80", "ws://localhost:80"},
      {"[::1]:9", "ws://[::1]:9"},
      {"stt.example:443", ""},
      {"127.0.0.1:1; script-src *", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1.example:80", ""},
  };
  for (const auto& [host, admitted] : stand_ins) {
    policy = content_security_policy(assets, host);
    if (admitted.empty()) {
      EXPECT_EQ(policy.find("ws://"), std::string::npos) << host;
    } else {
      EXPECT_TRUE(directive("connect-src").ends_with(" " + admitted)) << directive("connect-src");
    }
    EXPECT_EQ(policy.find("script-src *"), std::string::npos) << host;
  }
}

TEST(EmbeddedAssets, CorruptStreamServesNothing) {
  const unsigned char junk[] = {1, 2, 3, 4, 5};
  const AssetEntryView entries[] = {{"/index.html", junk, 10}};
  EmbeddedAssets assets(AssetSetView{entries, {}, {}, false});
  EXPECT_FALSE(assets.get("/index.html"));
  EXPECT_FALSE(assets.read("/index.html"));
}

TEST(EmbeddedAssets, MissingOrEmptyFolderEmbedsThePlaceholder) {
  auto dir = std::filesystem::temp_directory_path() / ("fenlo-empty-dist-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& folder : {dir / "absent", dir}) {
    auto packed = pack_folder(folder);
    ASSERT_TRUE(packed);
    EXPECT_TRUE(packed->placeholder);
    OwnedSet owned(std::move(*packed));
    EmbeddedAssets assets(owned.view());
    EXPECT_EQ(assets.get("/#/meeting-overlay")->bytes, kPlaceholderPage);
    // Its look survives the pages' policy: the style block is admitted by its digest.
    auto styles = inline_blocks(kPlaceholderPage, "style");
    ASSERT_EQ(styles.size(), 1u);
    EXPECT_NE(content_security_policy(assets).find(csp_hash(styles[0])), std::string::npos);
    EXPECT_EQ(kPlaceholderPage.find("style=\""), std::string_view::npos);
  }
  std::filesystem::remove_all(dir);
}

TEST(EmbeddedAssets, ThisBuildCarriesTheBuiltInterface) {
  EmbeddedAssets assets(embedded_asset_set());
  const std::filesystem::path dist = FENLO_UI_DIST;
  for (const auto& entry : embedded_asset_set().entries) {
    auto read = assets.read(entry.path);
    ASSERT_TRUE(read && *read) << entry.path;
    EXPECT_EQ((*read)->size(), entry.served_size) << entry.path;
    if (embedded_asset_set().placeholder) {
      EXPECT_EQ(**read, kPlaceholderPage);
      continue;
    }
    // The table is made at build time from ui/dist; it matches the folder as it is now unless
    // the interface was rebuilt since.
    std::ifstream in(dist / std::string(entry.path.substr(1)), std::ios::binary);
    if (!in) continue;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(**read, bytes.str()) << entry.path;
  }
  EXPECT_TRUE(assets.get("/"));
}

}  // namespace
}  // namespace fenlo::config
