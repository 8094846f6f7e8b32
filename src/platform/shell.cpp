/*
 * Holds small, stateless helpers between the application and Platform: each one asks for a system
 * fact or action and settles what a failure means. A failed read falls back to a mild default,
 * such as no denial or an empty list, and a failed shell call ends in the log. Title bar colours
 * are parsed completely before the window is touched.
 */
#include "platform/shell.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/log.hpp"
#include "platform/text.hpp"

namespace fenlo::platform {

std::string explorer_select_argument(std::string_view path) {
  std::string argument = "/select,\"";
  argument += path;
  argument += '"';
  return argument;
}
namespace {

// The system reads the value into 32 bytes: 15 UTF-16 units and the terminating NUL.
constexpr std::size_t kConsentValueMaxUnits = 15;

}  // namespace

std::string_view to_string(PermissionStatus status) {
  switch (status) {
    case PermissionStatus::kAuthorized: return "authorized";
    case PermissionStatus::kDenied: return "denied";
    case PermissionStatus::kRestricted: return "restricted";
    case PermissionStatus::kNotDetermined: return "not_determined";
    case PermissionStatus::kUnknown: return "unknown";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new status is left out.
  return "unknown";
}

bool is_registry_value_deny(Platform& platform, RegistryRoot root, std::string_view subkey) {
  auto value = platform.read_registry_string(root, subkey, "Value");
  // A missing or overlong value counts as a failed read and so as no denial. The comparison below
  // is case-sensitive.
  if (!value || utf8_to_utf16(*value).size() > kConsentValueMaxUnits) return false;
  return *value == "Deny";
}

// One "Deny" is enough, whether for the machine, the user or the user's desktop programs; missing
// values leave access allowed.
bool is_microphone_access_allowed(Platform& platform) {
  std::string key(kMicrophoneConsentKey);
  if (is_registry_value_deny(platform, RegistryRoot::kLocalMachine, key)) return false;
  if (is_registry_value_deny(platform, RegistryRoot::kCurrentUser, key)) return false;
  if (is_registry_value_deny(platform, RegistryRoot::kCurrentUser, key + "\\NonPackaged")) return false;
  return true;
}

std::vector<std::string> get_preferred_ui_languages(Platform& platform) {
  auto names = platform.preferred_ui_languages();
  if (!names) return {};
  std::vector<std::string> out;
  for (auto& name : *names) {
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

void open_with_shell(Platform& platform, const std::string& target) {
  // A value here is the failure; an empty optional means the shell took the target.
  if (auto failure = platform.shell_open(target)) {
    auto log = logger(platform.log_target());
    log->warn("ShellExecute failed ({})", *failure);
    log->debug("ShellExecute target: {}", target);
  }
}

// With "#1E90FF", r is 0x1E, g is 0x90 and b is 0xFF; red and blue swap places for the system's
// order, so the caption becomes 0x00FF901E.
std::optional<TitleBarColors> parse_title_bar_colors(std::string_view background, bool dark) {
  std::string_view rest = trim_unicode_whitespace(background);
  while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
  if (rest.empty() || rest.size() != 6) return std::nullopt;
  std::string_view digits = rest;
  // from_chars takes no plus sign itself. The length was checked with the sign included, so
  // "+12345" reads as 0x012345.
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t rgb = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), rgb, 16);
  // from_chars also succeeds when it stops early, as at the G of "12345G"; the end check turns
  // that away.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  std::uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  return TitleBarColors{(b << 16) | (g << 8) | r, dark ? kDarkThemeCaptionText : kLightThemeCaptionText};
}

void set_title_bar_colors(Platform& platform, std::optional<NativeWindow> window,
                          std::string_view background, bool dark) {
  auto colors = parse_title_bar_colors(background, dark);
  if (!colors || !window) return;
  platform.set_title_bar_colors(*window, colors->caption, colors->text);
}

}  // namespace fenlo::platform
