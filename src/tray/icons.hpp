// The tray's images, compiled in (drawn by icons/make_icons.py): the 32 x 32 tray icon and the
// 44 x 44 marks of the meeting platforms shown beside meeting titles. Indicator menus take images
// as files, so they are written once into a private folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace fenlo::tray {

std::span<const unsigned char> tray_icon_png();
// The mark of "zoom", "generic", "physical", "google_meet" or "microsoft_teams" (exact names);
// none for any other platform.
std::optional<std::span<const unsigned char>> meeting_platform_png(std::string_view platform);

// Whether `png` decodes to an image of `size` x `size` pixels.
bool png_decodes(std::span<const unsigned char> png, std::uint32_t size);

// The image files in `folder`, written when missing or different: "tray" and each platform name
// to its path. A platform image that does not decode is left out.
struct IconFiles {
  std::filesystem::path tray;
  std::map<std::string, std::filesystem::path, std::less<>> platforms;
};
Result<IconFiles> write_icon_files(const std::filesystem::path& folder);

}  // namespace fenlo::tray
