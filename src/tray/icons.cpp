/*
 * Hands out PNG images compiled into the program and copies them into a folder for readers that
 * take only file paths. Before an image is written, it is fully decoded and checked against its
 * expected size. The tray icon is mandatory, so a fault there fails the whole call, while a
 * platform mark that fails is merely missing from the returned map.
 */
#include "tray/icons.hpp"

#include <png.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace fenlo::tray {
namespace {

#include "tray/icons/icons.inc"

constexpr std::uint32_t kTrayIconSize = 32;
constexpr std::uint32_t kPlatformIconSize = 44;

struct PlatformImage {
  std::string_view platform;
  std::span<const unsigned char> png;
};
const PlatformImage kPlatformImages[] = {
    {"zoom", k_zoom_png},
    {"generic", k_generic_png},
    {"physical", k_physical_png},
    {"google_meet", k_google_meet_png},
    {"microsoft_teams", k_microsoft_teams_png},
};

bool same_content(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> existing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return existing.size() == bytes.size() && std::equal(existing.begin(), existing.end(), bytes.begin());
}

// Written beside and renamed into place, so an indicator never reads half a file.
Result<void> write_file(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
  if (same_content(path, bytes)) return {};
  auto partial = path;
  partial += ".partial";
  {
    // This inner block closes the stream before the rename below. Checking after the flush also
    // catches a failed open or a short write, since the stream keeps its failure state.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return fail(fmt::format("could not write {}", partial.string()));
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  if (ec) return fail(fmt::format("could not write {}: {}", path.string(), ec.message()));
  return {};
}

}  // namespace

std::span<const unsigned char> tray_icon_png() { return k_tray_png; }

std::optional<std::span<const unsigned char>> meeting_platform_png(std::string_view platform) {
  for (const auto& image : kPlatformImages) {
    if (image.platform == platform) return image.png;
  }
  return std::nullopt;
}

bool png_decodes(std::span<const unsigned char> png, std::uint32_t size) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
  // Set after the header is read, because that step fills in the file's own format. Four bytes per
  // pixel then size the buffer: 32 x 32 gives 4,096 bytes. The size check comes first, so the
  // buffer never follows unexpected dimensions.
  image.format = PNG_FORMAT_RGBA;
  if (image.width != size || image.height != size) {
    png_image_free(&image);
    return false;
  }
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  bool ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

Result<IconFiles> write_icon_files(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(fmt::format("could not create {}: {}", folder.string(), ec.message()));
  if (!png_decodes(tray_icon_png(), kTrayIconSize)) return fail("the tray icon does not decode");
  IconFiles files;
  files.tray = folder / "tray.png";
  if (auto r = write_file(files.tray, tray_icon_png()); !r) return std::unexpected(r.error());
  for (const auto& image : kPlatformImages) {
    if (!png_decodes(image.png, kPlatformIconSize)) continue;
    auto path = folder / fmt::format("{}.png", image.platform);
    // A mark that cannot be written gets no map entry, so every path in the map belongs to a write
    // that succeeded.
    if (!write_file(path, image.png)) continue;
    files.platforms.emplace(std::string(image.platform), path);
  }
  return files;
}

}  // namespace fenlo::tray
