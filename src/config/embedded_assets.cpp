#include "config/embedded_assets.hpp"

#include <algorithm>

#include "config/asset_pack.hpp"
#include "log.hpp"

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
        logger("fenlo_lib::assets")->error("embedded asset {} is corrupt: {}", candidate, bytes.error());
        return std::nullopt;
      }
      return desktop::Asset{desktop::mime_type_for(candidate), std::move(*bytes)};
    }
    if (i + 1 < std::size(candidates)) {
      logger("fenlo_lib::assets")->debug("asset {} not found, trying {}", candidate, candidates[i + 1]);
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

std::string content_security_policy(const EmbeddedAssets& assets) {
  std::string scripts = "'self'";
  for (const auto& h : assets.set().script_hashes) scripts += " " + std::string(h);
  std::string styles = "'self' https://fonts.googleapis.com";
  for (const auto& h : assets.set().page_hashes) {
    if (h.page == "/index.html") {
      scripts += " " + std::string(h.hash);
      styles += " " + std::string(h.hash);
    }
  }
  return "default-src 'self'; script-src " + scripts + "; style-src " + styles +
         "; font-src 'self' https://fonts.gstatic.com data:; img-src 'self' data: blob: https:"
         "; connect-src 'self' ipc: app: https://*.fenlo.app https://*.fenlo.io https://fenlo.app"
         " https://fenlo.io wss://*.fenlo.app wss://*.fenlo.io https://*.posthog.com"
         " wss://api.elevenlabs.io https://api.elevenlabs.io"
         "; media-src 'self' blob: data:; object-src 'none'; frame-src 'none'; frame-ancestors 'none'"
         "; base-uri 'self'; form-action 'none'";
}

}  // namespace fenlo::config
