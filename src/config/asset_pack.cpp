#include "config/asset_pack.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fenlo::config {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_script(std::string_view path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

}  // namespace

std::string brotli_compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  if (out.empty()) out.resize(bytes.size() + 1024);
  std::size_t size = out.size();
  // Quality 9 with a large window: close to the best ratio at a small fraction of the build time.
  bool ok = BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, bytes.size(),
                                  reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                  reinterpret_cast<uint8_t*>(out.data())) == BROTLI_TRUE;
  if (!ok) return {};
  out.resize(size);
  return out;
}

Result<std::string> brotli_decompress(std::span<const unsigned char> stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail("brotli decoder unavailable");
  std::string out;
  std::array<uint8_t, 4096> buffer;
  const uint8_t* next_in = stored.data();
  std::size_t available_in = stored.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
    return fail("corrupt brotli stream");
  }
  return out;
}

std::string csp_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64] = {0};
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::vector<std::string> inline_blocks(std::string_view html, std::string_view tag) {
  std::vector<std::string> out;
  std::string lowered = lower(html);
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag);
  std::size_t at = 0;
  while ((at = lowered.find(open, at)) != std::string::npos) {
    std::size_t after = at + open.size();
    if (after >= lowered.size()) break;
    char next = lowered[after];
    if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r' && next != '/') {
      at = after;
      continue;
    }
    std::size_t head_end = lowered.find('>', after);
    if (head_end == std::string::npos) break;
    std::string_view head(lowered.data() + after, head_end - after);
    std::size_t end = lowered.find(close, head_end + 1);
    if (end == std::string::npos) break;
    bool external = tag == "script" && head.find("src=") != std::string_view::npos;
    if (!external) out.emplace_back(html.substr(head_end + 1, end - head_end - 1));
    at = end + close.size();
  }
  return out;
}

PackedSet pack_files(std::vector<std::pair<std::string, std::string>> files) {
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  PackedSet set;
  for (auto& [path, bytes] : files) {
    if (is_script(path)) set.script_hashes.push_back(csp_hash(bytes));
    if (path.ends_with(".html")) {
      for (const char* tag : {"script", "style"}) {
        for (const auto& block : inline_blocks(bytes, tag)) {
          set.page_hashes.emplace_back(path, csp_hash(block));
        }
      }
    }
    set.files.push_back(PackedFile{path, brotli_compress(bytes), bytes.size()});
  }
  return set;
}

Result<PackedSet> pack_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    PackedSet set = pack_files({{"/index.html", std::string(kPlaceholderPage)}});
    set.placeholder = true;
    return set;
  }
  std::vector<std::pair<std::string, std::string>> files;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return fail("cannot read " + it->path().string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string relative = std::filesystem::relative(it->path(), folder).generic_string();
    files.emplace_back("/" + relative, std::move(bytes).str());
  }
  if (ec) return fail("cannot list " + folder.string() + ": " + ec.message());
  if (files.empty()) {
    PackedSet set = pack_files({{"/index.html", std::string(kPlaceholderPage)}});
    set.placeholder = true;
    return set;
  }
  return pack_files(std::move(files));
}

std::string render_cpp(const PackedSet& set) {
  auto quoted = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20 || c >= 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\%03o", c);
        out += buf;
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return out + "\"";
  };
  std::string out =
      "// Generated by fenlo_embed_assets from the web interface's build output. Do not edit.\n"
      "#include \"config/embedded_assets.hpp\"\n\nnamespace fenlo::config {\nnamespace {\n\n";
  for (std::size_t i = 0; i < set.files.size(); ++i) {
    const std::string& data = set.files[i].stored;
    out += "alignas(16) const unsigned char kData" + std::to_string(i) + "[" +
           std::to_string(std::max<std::size_t>(data.size(), 1)) + "] = {";
    for (std::size_t j = 0; j < data.size(); ++j) {
      if (j % 24 == 0) out += "\n";
      out += std::to_string(static_cast<unsigned char>(data[j]));
      out += ',';
    }
    out += "};\n";
  }
  out += "\nconst AssetEntryView kEntries[] = {\n";
  for (std::size_t i = 0; i < set.files.size(); ++i) {
    const auto& f = set.files[i];
    out += "    {" + quoted(f.path) + ", {kData" + std::to_string(i) + ", " +
           std::to_string(f.stored.size()) + "}, " + std::to_string(f.served_size) + "},\n";
  }
  out += "};\n\nconst std::string_view kScriptHashes[] = {\n    \"\",\n";
  for (const auto& h : set.script_hashes) out += "    " + quoted(h) + ",\n";
  out += "};\n\nconst PageHashView kPageHashes[] = {\n    {\"\", \"\"},\n";
  for (const auto& [page, h] : set.page_hashes) {
    out += "    {" + quoted(page) + ", " + quoted(h) + "},\n";
  }
  out += "};\n\n}  // namespace\n\nconst AssetSetView& embedded_asset_set() {\n"
         "  // The first hash rows are placeholders: C++ has no empty arrays.\n"
         "  static const AssetSetView kSet{\n"
         "      std::span<const AssetEntryView>(kEntries),\n"
         "      std::span<const std::string_view>(kScriptHashes).subspan(1),\n"
         "      std::span<const PageHashView>(kPageHashes).subspan(1),\n      " +
         std::string(set.placeholder ? "true" : "false") + "};\n  return kSet;\n}\n\n}  // namespace fenlo::config\n";
  return out;
}

}  // namespace fenlo::config
