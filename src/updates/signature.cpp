/*
 * Decodes minisign public keys and checks a package against its signature text with libsodium. Key
 * and signature text pass through the same line splitting and base64 decoding, and their sizes are
 * checked before bytes are taken by offset. A package is accepted when the key id matches, the
 * first signature fits the package, the global signature fits the first one plus the comment, and
 * that comment equals the expected release; the first mismatch ends the check with an error
 * result.
 */
#include "updates/signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"

namespace fenlo::updates {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix, so what follows is exactly the text the global
// signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a key or signature file: each ended by a line feed, the last one's optional;
// a carriage return before it is tolerated (files edited on Windows).
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, whose buffer must outlive them. "a\r\nb\n" gives "a" and "b", an
  // empty text gives no lines, and a blank line counts as one.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this exit the last line would never end: npos + 1 wraps to 0, so nothing would be
    // removed from `text`.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<void> malformed(std::string_view why) { return fail(fmt::format("Update signature is malformed: {}", why)); }

// sodium_init returns 1 when the library is already initialised, so calling it before each
// operation costs little and only a negative value is a failure.
bool ensure_sodium() { return sodium_init() >= 0; }

}  // namespace

Result<PublicKey> read_public_key(std::string_view configured) {
  if (!ensure_sodium()) return fail("the signature library could not start");
  auto file = decode_base64(configured);
  if (!file) return fail("Update verification key is not base64");
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return fail("Update verification key is not a minisign public key");
  }
  auto key = decode_base64(lines[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 below; the
  // fixed size keeps both copies within the buffer.
  if (!key || key->size() != 42 || !key->starts_with("Ed")) {
    return fail("Update verification key is not an Ed25519 minisign public key");
  }
  PublicKey out;
  std::copy_n(key->begin() + 2, 8, out.key_id.begin());
  std::copy_n(key->begin() + 10, 32, out.key.begin());
  return out;
}

std::string trusted_comment_of(const SignedRelease& release) {
  // verify_package compares this text byte for byte with the signed comment, so a change of format
  // here refuses every signature written in the old one.
  return fmt::format("version:{} target:{}", release.version, release.target);
}

Result<void> verify_package(std::string_view package, std::string_view signature_file, const PublicKey& key,
                            const SignedRelease& release) {
  if (!ensure_sodium()) return fail("the signature library could not start");
  auto lines = lines_of(signature_file);
  // One line feed after the fourth line is fine, but a blank line after it makes five and is
  // refused.
  if (lines.size() != 4) return malformed("not four lines");
  if (!lines[0].starts_with(kUntrusted)) return malformed("the first line is not a comment");
  if (!lines[2].starts_with(kTrusted)) return malformed("the third line is not a trusted comment");
  auto signature = decode_base64(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (!signature || signature->size() != 74) return malformed("the signature line is not a signature");
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return malformed("the last line is not a signature");

  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return malformed("unknown signature algorithm");
  // The id only names the key and allows a clearer error; the proof is in the signature checks
  // below. The cast matters where char is signed: byte 0xF0 would read as -16 and never equal 240.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), signature->begin() + 2,
                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
    return fail("Update signature was made with another key");
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(signature->data() + 10);

  // "ED" signs the BLAKE2b-512 hash of the package, "Ed" the package itself.
  std::string hashed;
  std::string_view message = package;
  if (algorithm == "ED") {
    hashed.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(reinterpret_cast<unsigned char*>(hashed.data()), hashed.size(),
                       reinterpret_cast<const unsigned char*>(package.data()), package.size(), nullptr, 0);
    // `message` now views `hashed`, which is declared outside this block so that it still exists
    // when the signature is checked.
    message = hashed;
  }
  if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key.key.data()) != 0) {
    return fail("Update signature does not match the package");
  }

  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 signature bytes followed by the comment without its prefix.
  // This ties the two together: a comment taken from another signature file does not verify here.
  std::string signed_part(signature->data() + 10, crypto_sign_BYTES);
  signed_part.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0) {
    return fail("Update signature's trusted comment does not verify");
  }
  // Compared only once the global signature has verified, because until then the comment is
  // unproven text.
  if (comment != trusted_comment_of(release)) {
    return fail(fmt::format("Update signature is for another release ({})", comment));
  }
  return {};
}

}  // namespace fenlo::updates
