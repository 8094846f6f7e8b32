// Standard base64 (RFC 4648, with padding) of raw bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fenlo {

std::string encode_base64(std::string_view bytes);
// The bytes of a padded base64 text; none for anything else (other characters, missing padding).
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace fenlo
