/*
 * Builds the application context from built-in constants, checking those that must have a certain
 * form. build_app_context is the main path: it gathers the window, icon, plugin sections, page
 * policy, version and access table, and returns the first failure it meets instead of a partly
 * filled context. The order of its steps matters, since the deep-link schemes are read out of the
 * finished plugin sections and the page policy is computed from the asset provider before that is
 * handed over. The parsing and filling functions work on their arguments alone.
 */
#include "config/app_config.hpp"

#include <cctype>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "config/command_access.hpp"
#include "api/connection.hpp"
#include "net/web_url.hpp"

namespace fenlo::config {
namespace {

// A numeric identifier: digits only, no leading zero unless it is "0".
bool numeric_identifier(std::string_view s, std::uint64_t* value) {
  // Accepts "0" and "10"; refuses "" and "01".
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return false;
  // Summed in a local, so `*value` is left untouched when the text is refused.
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Tested before the multiplication, so that v * 10 + digit cannot wrap. With v at
    // 1844674407370955161 a final 5 still fits and gives UINT64_MAX, while a 6 is refused.
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones of a pre-release have no
// leading zero.
bool dotted_identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  std::size_t start = 0;
  // The bound includes the size so that a trailing dot is caught: for "a." the second pass starts
  // at 2, the size, and finds an empty part. After a last part that is not empty, start is size +
  // 1 and the loop ends.
  while (start <= s.size()) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) dot = s.size();
    std::string_view part = s.substr(start, dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      // The cast is needed because isalnum is undefined for a negative char, which a byte above
      // 0x7F can be.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      if (!std::isdigit(static_cast<unsigned char>(c))) all_digits = false;
    }
    // In a pre-release "rc.01" is refused, while "rc.0" and "rc.01a" pass. Build metadata may hold
    // "01".
    if (pre_release && all_digits && part.size() > 1 && part.front() == '0') return false;
    start = dot + 1;
  }
  return true;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The build is cut off first because it may itself contain a dash: "1.2.3-rc.1+b-5" gives the
  // build "b-5", then the pre-release "rc.1", and leaves "1.2.3".
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!dotted_identifiers(v.build, false)) return fail("invalid build metadata in version " + std::string(text));
    rest = rest.substr(0, plus);
  }
  // The first dash divides; later ones belong to the pre-release, so "1.0.0-a-b" gives "a-b".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (!dotted_identifiers(v.pre_release, true)) return fail("invalid pre-release in version " + std::string(text));
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos || !numeric_identifier(rest.substr(0, dot), parts[i])) {
      return fail("invalid version " + std::string(text));
    }
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
  }
  return v;
}

SingleInstanceNames single_instance_names(std::string_view identifier) {
  std::string id(identifier);
  return {id + "-sim", id + "-sic", id + "-siw"};
}

std::string fill_update_endpoint(std::string_view address_template,
                                 std::optional<std::string_view> target, std::string_view arch) {
  std::string out(address_template);
  auto replace_all = [&out](std::string_view key, std::string_view value) {
    // The search goes on behind the inserted value, so a value that contains the key is not
    // replaced again and the loop ends.
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size())) {
      out.replace(at, key.size(), value);
    }
  };
  // With no target and the default arch, kUpdateEndpointTemplate comes out ending in
  // "/channels/windows/x86_64.json".
  replace_all("{{target}}", target ? *target : kDefaultUpdateTarget);
  replace_all("{{arch}}", arch);
  return out;
}

std::string_view update_pubkey() {
#ifdef FENLO_UPDATE_PUBKEY
  // The build setting must expand to a quoted string; the returned view then points at static
  // storage.
  return FENLO_UPDATE_PUBKEY;
#else
  return {};
#endif
}

namespace {

}  // namespace

Result<void> check_update_pubkey(std::string_view pubkey) {
  if (pubkey.empty()) return {};
  const auto bad = [](std::string_view why) { return fail(fmt::format("invalid update verification key: {}", why)); };
  auto file = decode_base64(pubkey);
  if (!file) return bad("not base64");
  std::string_view text = *file;
  auto first_end = text.find('\n');
  if (first_end == std::string_view::npos || !text.ends_with('\n')) return bad("not two lines ended by a line feed");
  std::string_view comment = text.substr(0, first_end);
  // Leaves out the first line, its line feed and the closing line feed. For a text of one line the
  // count wraps around, but the view starts at the end and is empty, so the key check below
  // refuses it.
  std::string_view key_line = text.substr(first_end + 1, text.size() - first_end - 2);
  if (key_line.find('\n') != std::string_view::npos) return bad("not two lines ended by a line feed");
  if (!comment.starts_with("untrusted comment:")) return bad("the first line is not a comment");
  auto key = decode_base64(key_line);
  // 42 is the tag, key id and key together: 2 + 8 + 32 bytes.
  if (!key || key->size() != 42 || !key->starts_with("Ed")) return bad("the second line is not an Ed25519 public key");
  return {};
}

nlohmann::ordered_json plugin_sections(std::string_view pubkey) {
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
  plugins["deep-link"]["desktop"]["schemes"] = nlohmann::ordered_json::array({std::string(kDeepLinkScheme)});
  // ordered_json keeps its members in a vector, so adding another plugin while this reference is
  // in use could leave it dangling.
  auto& updater = plugins["updater"];
  // The endpoint is stored with its placeholders; fill_update_endpoint replaces them.
  updater["endpoints"] = nlohmann::ordered_json::array({std::string(kUpdateEndpointTemplate)});
  updater["pubkey"] = std::string(pubkey);
  updater["windows"]["installMode"] = "quiet";
  return plugins;
}

namespace {
// Four bytes per pixel. The compiler refuses more than 1,024 values but fills a shorter list up
// with zeros.
constexpr std::uint8_t kDefaultWindowIcon[16 * 16 * 4] = {
#include "config/window_icon.inc"
};
}  // namespace

std::span<const std::uint8_t> default_window_icon_rgba() { return kDefaultWindowIcon; }

desktop::WindowConfig main_window_config() {
  desktop::WindowConfig main;
  main.label = "main";
  // The leading slash matches the paths that pack_folder gives the packed files.
  main.url = "/index.html";
  main.title = std::string(kProductName);
  main.width = 1280;
  main.height = 800;
  main.min_width = 640;
  main.min_height = 600;
  main.center = true;
  main.background_color = std::string(kMainWindowBackground);
  main.background_throttling_disabled = true;
  return main;
}

Result<AppContext> build_app_context(AssetSetView assets, std::optional<std::string> test_speech_host,
                                     std::optional<std::string> test_service_origin) {
  AppContext context;
  context.app.windows.push_back(main_window_config());
  context.app.default_window_icon = desktop::AppConfig::Icon{default_window_icon_rgba(), 16, 16};
  // Only the check counts here; the parsed address is not kept.
  if (auto dev = net::parse_web_url(kDevelopmentUrl); !dev) {
    return fail("invalid development URL: " + dev.error());
  }
  if (auto key = check_update_pubkey(update_pubkey()); !key) return fail(key.error());
  context.plugins = plugin_sections();
  // Read back from the plugin section, so the schemes the desktop layer gets cannot differ from
  // those listed there.
  for (const auto& scheme : context.plugins["deep-link"]["desktop"]["schemes"]) {
    context.app.deep_link_schemes.push_back(scheme.get<std::string>());
  }
  auto provider = std::make_shared<EmbeddedAssets>(assets);
  // Must come before the move below, which leaves `provider` null.
  context.app.page_headers = {{"Content-Security-Policy", content_security_policy(*provider, test_speech_host)}};
  context.app.assets = std::move(provider);
  auto version = parse_semver(kVersionText);
  if (!version) return fail(version.error());
  context.package = PackageInfo{std::string(kProductName), *version, std::string(kAuthors),
                                std::string(kDescription), std::string(kPackageName)};
  context.app.identifier = std::string(kIdentifier);
  context.app.version = std::string(kVersionText);
  context.single_instance = single_instance_names(kIdentifier);
  context.app.access = std::make_shared<AccessAuthority>(build_access_table(kFetchServiceDomain, test_service_origin));
  return context;
}

}  // namespace fenlo::config
