// The built-in configuration the application starts with: identity and version, the `main`
// window, the plugin sections, the single-instance names, and the application context handed to
// the desktop layer (with the embedded web interface as its asset provider).
#pragma once

#include <cstdint>
#include <span>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/embedded_assets.hpp"
#include "desktop/builder.hpp"
#include "base/result.hpp"

namespace fenlo::config {

inline constexpr std::string_view kProductName = "Fenlo";
inline constexpr std::string_view kIdentifier = "ai.fenlo.dictation";
inline constexpr std::string_view kVersionText = "0.8.25";
inline constexpr std::string_view kPackageName = "fenlo";
inline constexpr std::string_view kDescription = "Fenlo desktop app";
inline constexpr std::string_view kAuthors = "Fenlo";
inline constexpr std::string_view kDevelopmentUrl = "http://localhost:5173/";
inline constexpr std::string_view kFrontendDist = "../dist";
inline constexpr std::string_view kWindowIconPath = "icons/windows/icon.ico";
inline constexpr std::string_view kDeepLinkScheme = "zidodad-ozarozi";
inline constexpr std::string_view kUpdateEndpointTemplate =
    "https://updates.fenlo.app/channels/{{target}}/{{arch}}.json";
inline constexpr std::string_view kUpdateArch = "x86_64";
inline constexpr std::string_view kDefaultUpdateTarget = "windows";
inline constexpr std::string_view kMainWindowBackground = "#F1EEE6";
// The domain whose hosts the interface's HTTP fetches may reach (with localhost for development).
inline constexpr std::string_view kFetchServiceDomain = "fenlo.app";
inline constexpr std::string_view kRecordingsAssetScope = "$HOME/.fenlo/recordings/**";

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  bool operator==(const SemVer&) const = default;
};
// Semantic Versioning 2.0.0: numeric parts without leading zeros, optional pre-release and build.
Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The names the Windows single-instance hand-over gives its objects.
struct SingleInstanceNames {
  std::string mutex;          // identifier + "-sim"
  std::string window_class;   // identifier + "-sic"
  std::string window_title;   // identifier + "-siw"
};
SingleInstanceNames single_instance_names(std::string_view identifier);

// The update manifest address: {{target}} is the target the update download passes (the plain
// platform name without one), {{arch}} the processor architecture.
std::string fill_update_endpoint(std::string_view address_template,
                                 std::optional<std::string_view> target,
                                 std::string_view arch = kUpdateArch);

// The publisher's update verification key: base64 of a minisign public-key file. A build
// setting (FENLO_UPDATE_PUBKEY), empty unless the build supplies it; then no update verifies.
std::string_view update_pubkey();
// Checks the form of a verification key: base64 of two lines ended by a line feed, a comment
// line, then the key line (base64 of the 2-byte "Ed" tag, the 8-byte key id and the 32-byte
// Ed25519 key). Empty is accepted: the build carries no key.
Result<void> check_update_pubkey(std::string_view pubkey);

// Plugin name -> its JSON section, in registration order (deep-link, then updater).
nlohmann::ordered_json plugin_sections(std::string_view pubkey = update_pubkey());

// The default window icon: 16 x 16 RGBA, 1,024 bytes of static data.
std::span<const std::uint8_t> default_window_icon_rgba();

// What the desktop layer's window record has no member for yet.
struct MainWindowExtras {
  std::string background_color{kMainWindowBackground};
};

struct AppContext {
  desktop::AppConfig app;  // identifier, version, the `main` window, deep-link schemes, assets
  PackageInfo package;
  nlohmann::ordered_json plugins;
  SingleInstanceNames single_instance;
  MainWindowExtras main_window;
  std::string window_icon_path{kWindowIconPath};
};

desktop::WindowConfig main_window_config();

// Builds the context from constants, with `assets` as its asset provider. The version and the
// development address are parsed; either failing is the configuration panic of start-up.
// `test_speech_host`: the test-only speech stand-in, admitted by the page policy while set.
Result<AppContext> build_app_context(AssetSetView assets, std::optional<std::string> test_speech_host = std::nullopt,
                                     std::optional<std::string> test_service_origin = std::nullopt);

}  // namespace fenlo::config
