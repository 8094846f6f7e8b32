// The update channels as the fake cloud plays them: "/channels/{target}/x86_64.json" answers 204
// until a release is published for the target, then its manifest; the package is served from
// "/packages/{target}/{version}". Releases are signed at test time by `ReleaseSigner`, which
// drives Debian's minisign with a key pair made for the run, so the verifier is checked against
// an independent signer.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "fakes/fake_cloud.hpp"

namespace fenlo::fakes {

class ReleaseSigner {
 public:
  // A new key pair in `folder` (kept there).
  static Result<ReleaseSigner> create(std::filesystem::path folder);
  // Base64 of the public-key file: the form the configuration carries.
  std::string configured_pubkey() const;
  // The text of the `.sig` file of `package` with `trusted_comment`; `prehashed` signs the
  // BLAKE2b-512 hash ("ED"), otherwise the bytes ("Ed").
  Result<std::string> sign(const std::string& package, const std::string& trusted_comment, bool prehashed = true) const;

 private:
  explicit ReleaseSigner(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

// The `.sig` text of `package` signed with the minisign secret key file `key` (no password).
Result<std::string> sign_with_key(const std::filesystem::path& key, const std::string& package,
                                  const std::string& trusted_comment, bool prehashed = true);

struct FakeRelease {
  std::string version;
  std::string package;
  std::string signature;  // the .sig text the manifest carries
  bool announce_size = true;  // false: the package is sent chunked, without Content-Length
};

class FakeUpdateFeed {
 public:
  // `base_url` is where the packages are reached (the cloud's https_url()).
  static std::shared_ptr<FakeUpdateFeed> install(FakeCloud& cloud, std::string base_url);

  void publish(const std::string& target, FakeRelease release);
  // Package requests wait until released (a download "under way").
  void hold_packages();
  void release_packages();
  // Waits until a package request is being held; false when `timeout` passed first.
  bool wait_for_held_request(std::chrono::milliseconds timeout);

  Response answer_manifest(const Request& request);
  Response answer_package(const Request& request);

 private:
  std::string base_url_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, FakeRelease> releases_;
  bool holding_ = false;
  int held_ = 0;
};

}  // namespace fenlo::fakes
