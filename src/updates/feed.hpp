// The update feed: the manifest of a release channel and the download of its package.
//
// The manifest is `GET <template with {{target}} and {{arch}} filled>`, answering 204 when the
// channel has nothing, or
//   {"version": "1.2.3", "notes": "...", "pub_date": "...", "url": "https://.../package",
//    "signature": "<text of the package's minisign .sig file>"}
// A version not newer than ours counts as no update. The package is verified against the
// publisher's key as soon as it has arrived, before the caller sees a byte of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/app_config.hpp"
#include "net/http_client.hpp"
#include "updates/signature.hpp"

namespace fenlo::updates {

// Precedence of two semantic versions (build metadata ignored): <0, 0 or >0.
int compare_semver(const config::SemVer& a, const config::SemVer& b);

// Lower-case letters, digits and hyphens ("stable-windows"); nothing else goes into the path.
bool valid_update_target(std::string_view target);

inline constexpr std::string_view kInvalidTarget = "Invalid update target";
inline constexpr std::string_view kNoVerificationKey = "No update verification key in this build";

struct FeedSettings {
  // The manifest address template (config::kUpdateEndpointTemplate).
  std::string endpoint_template{config::kUpdateEndpointTemplate};
  // Base64 of the publisher's minisign public-key file; empty: no update can be verified.
  std::string pubkey;
  std::string current_version{config::kVersionText};
  // PEM bundle trusted instead of the system's (tests).
  std::string ca_file;
  // Test runs only: a loopback origin over plain HTTP whose /channels/... stand in for the
  // channel host, and whose packages may come over plain HTTP too.
  std::optional<std::string> test_origin;
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::seconds connect_and_read_limit{120};
  // Ends the feed's transfers (quit: a download under way stops before its owner goes).
  std::stop_token stop;
  // The package is held in memory until it is verified: a download that grows past this (a
  // release is a few tens of MiB) is stopped and fails.
  std::uint64_t max_package_bytes = std::uint64_t{512} * 1024 * 1024;
};

// FENLO_TEST_UPDATE_URL when it names an http origin on 127.0.0.1, localhost or [::1]; anything
// else is ignored with a warning. Read once at start.
std::optional<std::string> test_update_origin_from_environment();

struct OfferedUpdate {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
  std::string target;
};

// Reads a manifest body; the error names what is wrong.
Result<OfferedUpdate> parse_manifest(std::string_view body);

// Each piece of the package as it arrives, with the announced size when there is one.
using DownloadProgress = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;

class UpdateFeed {
 public:
  // Refuses a target outside [a-z0-9-] and a build without a key, before any request.
  static Result<UpdateFeed> open(const FeedSettings& settings, std::string_view target);

  // None: the channel offers nothing newer than this build.
  Result<std::optional<OfferedUpdate>> check() const;
  // The verified package bytes.
  Result<std::string> download(const OfferedUpdate& update, const DownloadProgress& progress) const;

  const PublicKey& key() const { return key_; }

 private:
  UpdateFeed(const FeedSettings& settings, std::string target, PublicKey key, net::Client client);
  bool package_url_allowed(std::string_view url) const;

  FeedSettings settings_;
  std::string target_;
  PublicKey key_;
  net::Client client_;
};

}  // namespace fenlo::updates
