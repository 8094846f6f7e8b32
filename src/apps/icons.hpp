// Application icons for the interface's lists (dictation history, ignored meeting apps): the
// icon of a running application by its name, as a 64 × 64 PNG in base64, kept as a file per name
// in the icon cache folder so later requests are answered from disk, even once the application
// has gone. Cached files are never refreshed or removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/icon_source.hpp"
#include "platform/processes.hpp"

namespace fenlo::apps {

inline constexpr int kIconSize = 64;

// The file stem of a name's icon: ASCII letters lower-cased, digits kept, every other character
// (each non-ASCII code point counts once) one "-". Nothing trimmed or collapsed.
std::string icon_key(std::string_view app_name);

// The icon's pixels as 8-bit RGBA from the system's BGRA bits: when no pixel carries alpha, the
// alpha comes from the mask (opaque where its first byte is 0) or, without a mask, is opaque
// everywhere. None without colour bits, or when they are not size × size pixels.
std::optional<platform::Bytes> icon_rgba(const platform::IconBits& bits, int size);
// size × size RGBA pixels as a PNG (8-bit RGBA, not interlaced); none when the encoder fails.
std::optional<platform::Bytes> encode_png(std::span<const std::uint8_t> rgba, int size);
std::optional<platform::Bytes> extract_icon_png(platform::IconSource& icons, const std::string& path, int size);

std::string base64(std::span<const std::uint8_t> bytes);

struct IconPeers {
  // None: no icon is ever made (cached files are still served).
  platform::IconSource* icons = nullptr;
  platform::Applications* applications = nullptr;
  // The user's local application-data folder (the cache home here); none when it is not known.
  std::function<std::optional<std::filesystem::path>()> local_app_data;
};

// The cached or newly made icon of the application called `app_name`, in base64; none whenever
// any step fails. Any thread; blocks on files and the system.
std::optional<std::string> get_app_icon_png(const IconPeers& peers, std::string_view app_name);

// `fenlo/app-icons` inside the local application-data folder.
std::filesystem::path icon_cache_folder(const std::filesystem::path& local_app_data);

}  // namespace fenlo::apps
