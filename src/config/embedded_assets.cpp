#include "config/embedded_assets.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/asset_pack.hpp"
#include "stt/codec.hpp"
#include "api/connection.hpp"
#include "base/log.hpp"

namespace fenlo::config {

const AssetEntryView* EmbeddedAssets::find(std::string_view path) const {
  auto it = std::lower_bound(set_.entries.begin(), set_.entries.end(), path,
                             [](const AssetEntryView& e, std::string_view p) { return e.path < p; });
  if (it == set_.entries.end() || it->path != path) return nullptr;
  return &*it;
}

Result<std::optional<std::string>> EmbeddedAssets::read(std::string_view path) const {
  const AssetEntryView* entry = find(path);
  if (entry == nullptr) return std::optional<std::string>();
  auto bytes = brotli_decompress(entry->stored);
  if (!bytes) return fail(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

std::optional<desktop::Asset> EmbeddedAssets::get(std::string_view path) const {
  const std::string requested(path);
  const std::string candidates[] = {requested, requested + ".html", requested + "/index.html",
                                    "/index.html"};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    const std::string& candidate = candidates[i];
    if (const AssetEntryView* entry = find(candidate)) {
      auto bytes = brotli_decompress(entry->stored);
      if (!bytes) {
        logger("fenlo_lib::assets")->error("[assets] embedded asset {} is corrupt: {}", candidate, bytes.error());
        return std::nullopt;
      }
      return desktop::Asset{desktop::mime_type_for(candidate), std::move(*bytes)};
    }
    if (i + 1 < std::size(candidates)) {
      logger("fenlo_lib::assets")->debug("[assets] asset {} not found, trying {}", candidate, candidates[i + 1]);
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> EmbeddedAssets::paths() const {
  std::vector<std::string_view> out;
  for (const auto& e : set_.entries) out.push_back(e.path);
  return out;
}

std::vector<std::string> EmbeddedAssets::csp_hashes(std::string_view page) const {
  std::vector<std::string> out(set_.script_hashes.begin(), set_.script_hashes.end());
  for (const auto& h : set_.page_hashes) {
    if (h.page == page) out.emplace_back(h.hash);
  }
  return out;
}

std::optional<std::string> test_speech_socket(std::string_view host_port) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = host_port.substr(0, colon);
  const std::string_view port = host_port.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return std::nullopt;
  if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  return fmt::format("ws://{}:{}", host, port);
}

std::string content_security_policy(const EmbeddedAssets& assets, std::optional<std::string_view> test_speech_host) {
  // Scripts: only the app's own files. The webview matches digests only against inline scripts
  // (or elements carrying integrity metadata), so the files are admitted by origin as well: every
  // address of the app's origin answers from the embedded set. No inline script runs, not even
  // one of the entry page. Styles: the app's sheets, the web-font service's sheets and the entry
  // page's inline style blocks by digest. Nothing may be evaluated from text, embedded as an
  // object or framed. Images: the app's own, data and blob addresses, and the product news's
  // pictures from the public site's image host only.
  std::string scripts = " 'self'";
  for (const auto& h : assets.set().script_hashes) scripts += " " + std::string(h);
  // Every page's style blocks: the overlay windows have an entry page of their own.
  std::string styles = " 'self' " + std::string(kWebFontStyleHost);
  std::vector<std::string> style_hashes;
  for (auto path : assets.paths()) {
    if (!path.ends_with(".html")) continue;
    auto page = assets.read(path);
    if (!page || !*page) continue;
    for (const auto& block : inline_blocks(**page, "style")) {
      auto hash = csp_hash(block);
      if (std::ranges::find(style_hashes, hash) == style_hashes.end()) style_hashes.push_back(std::move(hash));
    }
  }
  for (const auto& hash : style_hashes) styles += " " + hash;
  std::string connect = " 'self'";
  for (auto domain : api::kServiceDomains) connect += fmt::format(" https://{0} https://*.{0} wss://{0} wss://*.{0}", domain);
  connect += fmt::format(" wss://{} {}", stt::kScribeHost, kAnalyticsHost);
  if (test_speech_host) {
    if (auto socket = test_speech_socket(*test_speech_host)) {
      connect += " " + *socket;
    } else {
      logger("fenlo_lib::assets")
          ->warn("[assets] the speech stand-in {} is not a loopback host:port; pages may not reach it",
                 *test_speech_host);
    }
  }
  return fmt::format(
      "default-src 'self'; script-src{}; style-src{}; font-src 'self' {}; img-src 'self' data: blob: {}"
      "; connect-src{}; media-src 'self' data: blob:; worker-src 'self' blob:; object-src 'none'"
      "; frame-src 'none'; frame-ancestors 'none'; base-uri 'self'; form-action 'none'",
      scripts, styles, kWebFontFileHost, kNewsImageOrigin, connect);
}

}  // namespace fenlo::config
