// The web interface compiled into the program, and the provider that serves it to the webviews:
// exact lookup in a sorted table, decompressed per request, with the fallback chain that makes
// every unknown path (the interface's hash routes) answer the entry page.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/builder.hpp"
#include "base/result.hpp"

namespace fenlo::config {

struct AssetEntryView {
  std::string_view path;
  std::span<const unsigned char> stored;  // brotli stream
  std::size_t served_size = 0;
};

struct PageHashView {
  std::string_view page;
  std::string_view hash;
};

struct AssetSetView {
  std::span<const AssetEntryView> entries;  // sorted by path
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashView> page_hashes;
  bool placeholder = false;  // the interface was not built: a stand-in entry page only
};

// The table the build step generated from ui/dist.
const AssetSetView& embedded_asset_set();

class EmbeddedAssets final : public desktop::AssetSource {
 public:
  explicit EmbeddedAssets(AssetSetView set) : set_(set) {}

  // The served file for a request path: the path, then path + ".html", path + "/index.html",
  // then the entry page; each miss is a debug line.
  std::optional<desktop::Asset> get(std::string_view path) const override;
  // The decompressed bytes of exactly this entry.
  Result<std::optional<std::string>> read(std::string_view path) const;
  std::vector<std::string_view> paths() const;
  // The script hashes followed by the page's own inline-block hashes.
  std::vector<std::string> csp_hashes(std::string_view page) const;
  const AssetSetView& set() const { return set_; }

 private:
  const AssetEntryView* find(std::string_view path) const;
  AssetSetView set_;
};

// The public web-font service the entry page links its style sheets from, and its font files.
inline constexpr std::string_view kWebFontStyleHost = "https://fonts.googleapis.com";
inline constexpr std::string_view kWebFontFileHost = "https://fonts.gstatic.com";
// Where the public changelog feed and its hero and body images are served from (inside the fetch
// scope of the service's domain, so the page can read the feed).
inline constexpr std::string_view kNewsImageOrigin = "https://www.fenlo.app";
// Where the interface reports analytics events.
inline constexpr std::string_view kAnalyticsHost = "https://eu.i.posthog.com";

// The content-security policy of the app's pages: scripts only from the embedded set by hash,
// the entry page's inline blocks by hash, the web fonts it links, images including data: URLs,
// and connections to the app itself and the hosts the interface talks to. `test_speech_host` is
// the test-only stand-in of the speech service ("host:port" of a plain WebSocket): admitted while
// it is set, and only as a loopback address, so no setting can open the pages to another host.
std::string content_security_policy(const EmbeddedAssets& assets,
                                    std::optional<std::string_view> test_speech_host = std::nullopt);

// The stand-in's socket origin ("ws://127.0.0.1:4567"), none unless it names a loopback host
// (127.0.0.1, localhost or [::1]) and a port.
std::optional<std::string> test_speech_socket(std::string_view host_port);

}  // namespace fenlo::config
