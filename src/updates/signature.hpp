// Checking a downloaded update against the publisher's key: minisign signatures (Ed25519 over
// the package, or over its BLAKE2b-512 hash) whose trusted comment names the release they sign.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace fenlo::updates {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key as the configuration carries it: base64 of the two-line minisign public-key file.
Result<PublicKey> read_public_key(std::string_view configured);

// The release a package is offered as. Our release signing writes the trusted comment
// "version:<version> target:<target>", so a valid signature of one release cannot be passed off
// as another.
struct SignedRelease {
  std::string version;
  std::string target;
};
std::string trusted_comment_of(const SignedRelease& release);

// Verifies `package` against the text of its `.sig` file: the key id, the signature over the
// package and the global signature over the trusted comment, which must name `release`.
Result<void> verify_package(std::string_view package, std::string_view signature_file, const PublicKey& key,
                            const SignedRelease& release);

}  // namespace fenlo::updates
