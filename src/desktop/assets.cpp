/*
 * Answers requests for the app's own pages from an AssetSource, such as the one here that reads a
 * folder afresh on each request. answer_app_request checks the origin, asks the configured source
 * for bytes and type, and wraps them in a response; a miss at any step ends in the same 404.
 */
#include <fstream>
#include <sstream>

#include "desktop/builder.hpp"

namespace fenlo::desktop {

DirectoryAssets::DirectoryAssets(std::filesystem::path root) : root_(std::move(root)) {}

std::optional<Asset> DirectoryAssets::get(std::string_view path) const {
  if (path.empty() || path == "/") path = "/index.html";
  // Refuse anything that could climb out of the folder.
  std::filesystem::path relative = std::filesystem::path(path.substr(1)).lexically_normal();
  // Normalizing leaves surplus ".." parts at the front, so testing the first part is enough:
  // "a/../../x" becomes "../x" and is refused, while "a/../x" becomes "x". A request for "//etc/x"
  // is still absolute after losing one slash, and would replace root_ in the join below.
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return std::nullopt;
  std::filesystem::path full = root_ / relative;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(full, ec)) return std::nullopt;
  std::ifstream in(full, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return Asset{mime_type_for(path), std::move(bytes).str()};
}

std::string mime_type_for(std::string_view path) {
  struct Kind {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"},        {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},      {".wasm", "application/wasm"},
      {".txt", "text/plain"},        {".webp", "image/webp"},     {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
  };
  for (const auto& k : kKinds) {
    // The dot is part of the match and case counts, so "x.JS" gets the default type.
    if (path.ends_with(k.ext)) return std::string(k.mime);
  }
  return "application/octet-stream";
}

SchemeResponse answer_app_request(const AppConfig& config, const SchemeRequest& request) {
  std::optional<Asset> asset;
  if (is_app_origin(request.uri) && config.assets) asset = config.assets->get(request.path);
  if (!asset) return {.status = 404, .mime_type = "text/plain", .body = "Not found", .headers = config.page_headers};
  return {.status = 200, .mime_type = std::move(asset->mime_type), .body = std::move(asset->bytes),
          .headers = config.page_headers};
}

}  // namespace fenlo::desktop
