/*
 * Encodes through OpenSSL and decodes through libsodium, each into a string sized up front and cut
 * to the length the library reports.
 */
#include "base/base64.hpp"

#include <openssl/evp.h>
#include <sodium.h>

namespace fenlo {

std::string encode_base64(std::string_view bytes) {
  // One quartet per started triple: 4 bytes give 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  // The closing NUL it also writes lands on the string's own terminator.
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace fenlo
