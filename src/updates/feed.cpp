/*
 * Finds out whether a release channel offers a newer version and fetches its package.
 * UpdateFeed::open validates the target and key before it builds the HTTP client; check then
 * fetches the manifest, parses it, compares versions and vets the package url. The resulting
 * OfferedUpdate goes to download, which collects the body in memory under a size limit and returns
 * it only once its signature verifies. Failures travel back as error texts, while a channel with
 * nothing newer is a success holding none.
 */
#include "updates/feed.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "net/web_url.hpp"

namespace fenlo::updates {
namespace {

constexpr const char* kTestUpdateUrlVariable = "FENLO_TEST_UPDATE_URL";

auto log() { return logger("fenlo_lib::updates"); }

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Pre-release identifiers: numeric ones compare as numbers and rank below alphanumeric ones; a
// longer list wins when all shared identifiers are equal.
int compare_pre_release(std::string_view a, std::string_view b) {
  // An empty pre-release means a final release, which ranks above its own pre-releases: 1.0.0
  // beats 1.0.0-rc.1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  while (true) {
    auto ea = a.find('.');
    auto eb = b.find('.');
    std::string_view ia = a.substr(0, ea);
    std::string_view ib = b.substr(0, eb);
    bool na = all_digits(ia);
    bool nb = all_digits(ib);
    int c = 0;
    if (na && nb) {
      // Comparing lengths first orders numbers without converting them, so long ones cannot
      // overflow: "9" is below "10", though plain text order says the opposite. This relies on
      // identifiers without leading zeros.
      c = ia.size() != ib.size() ? (ia.size() < ib.size() ? -1 : 1) : ia.compare(ib);
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      c = ia.compare(ib);
    }
    if (c != 0) return c < 0 ? -1 : 1;
    // At least one list ends here with everything so far equal. For "rc" against "rc.1" only the
    // first has run out, so it ranks lower; when both are npos the lists are equal.
    if (ea == std::string_view::npos || eb == std::string_view::npos) {
      if (ea == eb) return 0;
      return ea == std::string_view::npos ? -1 : 1;
    }
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

Result<std::string> loopback_http_origin(std::string_view text) {
  auto url = net::parse_web_url(text);
  if (!url) return fail(url.error());
  net::Origin origin = net::origin_of(*url);
  if (origin.scheme != "http") return fail("expected an http URL");
  if (origin.host != "127.0.0.1" && origin.host != "localhost" && origin.host != "[::1]") {
    return fail("expected a loopback host (127.0.0.1, localhost or [::1])");
  }
  return fmt::format("http://{}:{}", origin.host, origin.port);
}

// A missing member and one that is not a string both come back empty, so a numeric "version" is
// reported by parse_manifest as no version.
std::string text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

int compare_semver(const config::SemVer& a, const config::SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return compare_pre_release(a.pre_release, b.pre_release);
}

bool valid_update_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::optional<std::string> test_update_origin_from_environment() {
  const char* value = std::getenv(kTestUpdateUrlVariable);
  // Unset and empty both mean normal operation, without a warning.
  if (!value || !*value) return std::nullopt;
  auto origin = loopback_http_origin(value);
  if (!origin) {
    log()->warn("[updates] ignoring {}: {}", kTestUpdateUrlVariable, origin.error());
    return std::nullopt;
  }
  log()->warn("[updates] test mode: reading updates from {}", *origin);
  return *origin;
}

Result<OfferedUpdate> parse_manifest(std::string_view body) {
  // The false argument turns off exceptions: malformed input yields a discarded value, which the
  // next line tests.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return fail("Update manifest is not a JSON object");
  OfferedUpdate update;
  update.version = text_member(json, "version");
  update.url = text_member(json, "url");
  update.signature = text_member(json, "signature");
  update.notes = text_member(json, "notes");
  update.pub_date = text_member(json, "pub_date");
  if (update.version.empty()) return fail("Update manifest has no version");
  if (auto parsed = config::parse_semver(update.version); !parsed) {
    return fail(fmt::format("Update manifest has an invalid version: {}", parsed.error()));
  }
  if (update.url.empty()) return fail("Update manifest has no package url");
  if (update.signature.empty()) return fail("Update manifest has no signature");
  return update;
}

Result<UpdateFeed> UpdateFeed::open(const FeedSettings& settings, std::string_view target) {
  if (!valid_update_target(target)) return fail(std::string(kInvalidTarget));
  if (settings.pubkey.empty()) return fail(std::string(kNoVerificationKey));
  auto key = read_public_key(settings.pubkey);
  if (!key) return fail(key.error());
  // The client has no overall timeout because a large package may take long; the connect and
  // low-speed limits end a stalled transfer instead. Redirects are not followed, since
  // package_url_allowed vets only the address in the manifest. A redirect answer therefore fails
  // as a status outside 200 to 299.
  auto client = net::Client::build({.connect_timeout = settings.connect_and_read_limit,
                                     .timeout = std::nullopt,
                                     .pool_connections = false,
                                     .ca_file = settings.ca_file,
                                     .max_redirects = 0,
                                     .low_speed_time = settings.connect_and_read_limit,
                                     .stop = settings.stop});
  if (!client) return fail(client.error());
  return UpdateFeed(settings, std::string(target), *key, std::move(*client));
}

UpdateFeed::UpdateFeed(const FeedSettings& settings, std::string target, PublicKey key, net::Client client)
    : settings_(settings), target_(std::move(target)), key_(key), client_(std::move(client)) {}

bool UpdateFeed::package_url_allowed(std::string_view url) const {
  auto parsed = net::parse_web_url(url);
  if (!parsed) return false;
  net::Origin origin = net::origin_of(*parsed);
  if (origin.scheme == "https") return true;
  return settings_.test_origin && fmt::format("{}://{}:{}", origin.scheme, origin.host, origin.port) == *settings_.test_origin;
}

Result<std::optional<OfferedUpdate>> UpdateFeed::check() const {
  std::string address_template = settings_.endpoint_template;
  if (settings_.test_origin) address_template = *settings_.test_origin + "/channels/{{target}}/{{arch}}.json";
  std::string url = config::fill_update_endpoint(address_template, target_);
  auto response = client_.send({.method = "GET", .url = url, .timeout = settings_.request_timeout});
  if (!response) return fail(fmt::format("Update check failed: {}", response.error().message));
  // Tested before the success range, which includes 204: its empty body would otherwise fail as an
  // invalid manifest.
  if (response->status == 204) return std::optional<OfferedUpdate>();
  if (response->status < 200 || response->status > 299) {
    return fail(fmt::format("Update check failed with status: {}", net::status_line(response->status)));
  }
  auto update = parse_manifest(response->body);
  if (!update) return fail(update.error());
  // The target comes from this feed, not from the manifest. The signature check receives it
  // together with the version, and the downloaded package is later matched by it.
  update->target = target_;
  auto ours = config::parse_semver(settings_.current_version);
  auto offered = config::parse_semver(update->version);
  if (!ours) return fail(fmt::format("this build's version is invalid: {}", ours.error()));
  // parse_manifest has already parsed this version, so offered holds a value. With ours at 1.4.0,
  // an offer of 1.4.0 compares as 0 and 1.4.0-rc.1 as -1, and both count as no update.
  if (compare_semver(*offered, *ours) <= 0) return std::optional<OfferedUpdate>();
  if (!package_url_allowed(update->url)) return fail("Update manifest's package url is not https");
  return std::optional<OfferedUpdate>(std::move(*update));
}

Result<std::string> UpdateFeed::download(const OfferedUpdate& update, const DownloadProgress& progress) const {
  const std::uint64_t limit = settings_.max_package_bytes;
  const auto too_large = [limit] {
    return fail(fmt::format("Download failed: the package is larger than {} bytes", limit));
  };
  std::string body;
  unsigned status = 0;
  std::optional<std::uint64_t> announced;
  bool over_limit = false;
  net::Request request{.method = "GET", .url = update.url};
  request.on_head = [&](const net::Response& head) {
    status = head.status;
    if (status < 200 || status > 299) return false;
    if (auto length = head.header("Content-Length")) {
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
      // The whole header must be a number, so "12a" leaves the size unannounced. Such a download
      // still runs, and the limit is then enforced piece by piece.
      if (ec == std::errc() && end == length->data() + length->size()) announced = value;
    }
    over_limit = announced && *announced > limit;
    return !over_limit;
  };
  request.on_body_data = [&](std::string_view piece) {
    // The body never grows past the limit, so the subtraction cannot wrap. With a limit of 100 and
    // 90 bytes held, a piece of 11 exceeds the remaining 10 and is refused before it is appended.
    if (piece.size() > limit - body.size()) {
      over_limit = true;
      return false;
    }
    body.append(piece);
    if (progress) progress(piece.size(), announced);
    return true;
  };
  auto response = client_.send(request);
  // The callbacks' own reasons for stopping come before the client's error, so the caller learns
  // of the size or status rather than of an aborted transfer. A status of 0 means no response head
  // arrived.
  if (over_limit) return too_large();
  if (status != 0 && (status < 200 || status > 299)) {
    return fail(fmt::format("Download request failed with status: {}", net::status_line(status)));
  }
  if (!response) return fail(fmt::format("Download failed: {}", response.error().message));
  if (auto verified = verify_package(body, update.signature, key_, {update.version, update.target}); !verified) {
    return fail(verified.error());
  }
  return body;
}

}  // namespace fenlo::updates
