// Standard base64 (RFC 4648, with padding) of raw bytes.
#pragma once

#include <string>
#include <string_view>

namespace fenlo {

std::string encode_base64(std::string_view bytes);

}  // namespace fenlo
