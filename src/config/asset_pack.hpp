// Packing the built web interface into the program: every file of the output folder brotli-
// compressed into a sorted table, with the content-security hashes of its scripts and of the
// entry page's inline blocks. Used by the build step (tools/embed_assets.cpp) and by tests; the
// program itself only reads the generated table (embedded_assets.hpp).
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace fenlo::config {

struct PackedFile {
  std::string path;  // "/index.html", "/assets/x.js": leading "/", forward slashes
  std::string stored;  // brotli stream of the file
  std::size_t served_size = 0;
};

struct PackedSet {
  std::vector<PackedFile> files;  // sorted by path, byte-wise
  std::vector<std::string> script_hashes;  // one per script file, in path order
  // Inline <script> and <style> blocks of each HTML page, as policy sources.
  std::vector<std::pair<std::string, std::string>> page_hashes;
  bool placeholder = false;  // the folder was missing: a stand-in entry page only
};

// The page embedded when the interface was not built, so the window explains itself. Its style
// is a block, not an attribute: the pages' policy admits the entry page's style blocks by digest.
inline constexpr std::string_view kPlaceholderPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Fenlo</title>"
    "<style>body{background:#F1EEE6;font-family:sans-serif;padding:2em}</style></head>"
    "<body><p>The web interface "
    "was not built into this program. Run <code>npm run build</code> in <code>ui/</code> and "
    "build again.</p></body></html>";

// Every regular file below `folder`; a missing folder gives the placeholder set.
Result<PackedSet> pack_folder(const std::filesystem::path& folder);
PackedSet pack_files(std::vector<std::pair<std::string, std::string>> files);

// C++ source defining the table that embedded_assets.hpp declares.
std::string render_cpp(const PackedSet& set);

// "'sha256-<base64 of the digest>'", a content-security policy source.
std::string csp_hash(std::string_view bytes);
// The contents of the inline blocks of `tag` ("script" without a src attribute, or "style").
std::vector<std::string> inline_blocks(std::string_view html, std::string_view tag);

std::string brotli_compress(std::string_view bytes);
Result<std::string> brotli_decompress(std::span<const unsigned char> stored);

}  // namespace fenlo::config
