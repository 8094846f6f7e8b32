// fuzz-label: updates
// What the update channel sends: the manifest, the signature file and the key text they are read
// with. None may crash the core, and nothing but a signature made with the key may verify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updates/feed.hpp"
#include "updates/signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size);

  if (auto manifest = fenlo::updates::parse_manifest(text)) {
    if (manifest->version.empty() || manifest->url.empty() || manifest->signature.empty()) std::abort();
  }
  (void)fenlo::updates::read_public_key(text);

  // The input as a signature file of a fixed package under a fixed key: a random text never
  // carries a valid Ed25519 signature, so it must always be refused.
  fenlo::updates::PublicKey key;
  key.key.fill(0x2a);
  if (fenlo::updates::verify_package("package", text, key, {"1.0.0", "stable-windows"})) std::abort();
  auto half = text.substr(0, text.size() / 2);
  if (fenlo::updates::verify_package(half, text.substr(half.size()), key, {"1.0.0", "stable-windows"})) std::abort();
  return 0;
}
