// The rest of the operating-system layer: the microphone consent store, the preferred UI
// languages, opening URLs with the shell, title-bar colours and the webview's microphone grant.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "base/result.hpp"

namespace fenlo::platform {

enum class PermissionStatus { kAuthorized, kDenied, kRestricted, kNotDetermined, kUnknown };
std::string_view to_string(PermissionStatus status);  // "authorized", "denied", ...

inline constexpr std::string_view kMicrophoneConsentKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";

bool is_registry_value_deny(Platform& platform, RegistryRoot root, std::string_view subkey);
// False only when the system's privacy setting denies the microphone to desktop programs.
bool is_microphone_access_allowed(Platform& platform);
std::vector<std::string> get_preferred_ui_languages(Platform& platform);
// Failures are logged, never reported: callers open settings pages on a best-effort basis.
void open_with_shell(Platform& platform, const std::string& target);
// The one raw argument File Explorer takes to select a file: `/select,"<path>"`. The path is
// enclosed as it is: Explorer parses this argument itself, not by the C runtime's quoting rules.
std::string explorer_select_argument(std::string_view path);

struct TitleBarColors {
  std::uint32_t caption = 0;  // 0x00BBGGRR
  std::uint32_t text = 0;
  friend bool operator==(const TitleBarColors&, const TitleBarColors&) = default;
};
inline constexpr std::uint32_t kDarkThemeCaptionText = 0xF0F0F0;
inline constexpr std::uint32_t kLightThemeCaptionText = 0x1F1F1F;
// "#RRGGBB" (blanks around, any number of leading '#') to the colours; no value otherwise.
std::optional<TitleBarColors> parse_title_bar_colors(std::string_view background, bool dark);
// Body of the `set_title_bar_colors` command; a malformed colour or a window without a native
// handle leaves the title bar as it is.
void set_title_bar_colors(Platform& platform, std::optional<NativeWindow> window,
                          std::string_view background, bool dark);

}  // namespace fenlo::platform
