/*
 * Answers icon requests from a disk cache; on a miss it finds the running application's
 * executable, extracts its pixels, encodes them and stores the file before answering. Each step
 * yields nothing on failure and the request ends there. No lock is held: two requests for one name
 * may both do the work, and the later rename replaces the file as a whole. The answer to a miss is
 * read back from the stored file, as a hit would be.
 */
#include "apps/icons.hpp"

#include "base/base64.hpp"
#include <png.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include <fmt/format.h>


namespace fenlo::apps {
namespace {

namespace fs = std::filesystem;

std::optional<platform::Bytes> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  platform::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Written beside the target and renamed over it, so a crash, a full disk or a second request
// writing at the same moment never leaves a truncated `<key>.png`: a cached file is served for
// ever, so a broken one could never heal.
bool write_file_atomically(const fs::path& target, std::span<const std::uint8_t> bytes) {
  std::random_device random;
  // Staying in the target's folder keeps the rename within one file system, and the random part
  // keeps two writers off each other's temporary file.
  const fs::path temporary =
      target.parent_path() / fmt::format(".{}.{:08x}{:08x}.tmp", target.filename().string(), random(), random());
  bool written = false;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) {
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      // Closed before the check because buffered bytes may only fail to reach the disk at this
      // point.
      out.close();
      written = !out.fail();
    }
  }
  std::error_code ec;
  if (written) {
    fs::rename(temporary, target, ec);
    if (!ec) return true;
  }
  // Reached when either the write or the rename failed, so no temporary file is left behind; the
  // outcome of the removal itself is ignored.
  fs::remove(temporary, ec);
  return false;
}

}  // namespace

std::string icon_key(std::string_view app_name) {
  std::string key;
  key.reserve(app_name.size());
  for (char c : app_name) {
    const auto byte = static_cast<unsigned char>(c);
    // The ranges are spelled out so that the key does not depend on the locale. "VS Code 2"
    // becomes "vs-code-2", and "Café" becomes "caf-" because the second byte of "é" is skipped.
    if (byte >= 'A' && byte <= 'Z') {
      key.push_back(static_cast<char>(byte - 'A' + 'a'));
    } else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
      key.push_back(c);
    } else if ((byte & 0xC0) != 0x80) {
      // One "-" per character: continuation bytes of a multi-byte character add nothing.
      key.push_back('-');
    }
  }
  return key;
}

std::optional<platform::Bytes> encode_png(std::span<const std::uint8_t> rgba, int size) {
  // libpng is given no buffer length and trusts the dimensions, so a mismatch would make it read
  // past the end. An icon of 64 needs exactly 64 * 64 * 4 = 16384 bytes.
  if (size <= 0 || rgba.size() != static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4) {
    return std::nullopt;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t length = 0;
  // Without a destination this call only works out the size needed; the second call does the
  // writing. The row stride of 0 means the rows are tightly packed.
  if (!png_image_write_to_memory(&image, nullptr, &length, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  platform::Bytes png(length);
  if (!png_image_write_to_memory(&image, png.data(), &length, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  // The second call sets `length` to the bytes really written, which may be fewer than were
  // reserved.
  png.resize(length);
  return png;
}

std::optional<platform::Bytes> extract_icon_png(platform::IconSource& icons, const std::string& path, int size) {
  auto bits = icons.icon_bits(path, size);
  if (!bits) return std::nullopt;
  auto rgba = icon_rgba(*bits, size);
  if (!rgba) return std::nullopt;
  return encode_png(*rgba, size);
}

std::string base64(std::span<const std::uint8_t> bytes) {
  return encode_base64({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

fs::path icon_cache_folder(const fs::path& local_app_data) { return local_app_data / "fenlo" / "app-icons"; }

std::optional<std::string> get_app_icon_png(const IconPeers& peers, std::string_view app_name) {
  // An unset callback is treated like an unknown folder: without a cache there is no icon at all.
  auto local = peers.local_app_data ? peers.local_app_data() : std::nullopt;
  if (!local) return std::nullopt;
  const fs::path folder = icon_cache_folder(*local);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder, ec)) return std::nullopt;
  const fs::path file = folder / (icon_key(app_name) + ".png");

  // The cache comes before the check of the peers, so a stored icon is answered even when both
  // pointers are null.
  if (fs::exists(file, ec)) {
    auto cached = read_file(file);
    if (!cached) return std::nullopt;
    return base64(*cached);
  }

  if (!peers.applications || !peers.icons) return std::nullopt;
  auto executable = peers.applications->find_running_app_executable(app_name);
  if (!executable) return std::nullopt;
  fs::path path(*executable);
  // A neighbour with the same stem and the extension .exe is preferred when it exists: for
  // "tool.bin" that is "tool.exe".
  if (fs::path exe = fs::path(path).replace_extension("exe"); fs::exists(exe, ec)) path = exe;

  auto png = extract_icon_png(*peers.icons, path.string(), kIconSize);
  if (!png) return std::nullopt;
  if (!write_file_atomically(file, *png)) return std::nullopt;
  auto written = read_file(file);
  if (!written) return std::nullopt;
  return base64(*written);
}

}  // namespace fenlo::apps
