// Text conversions shared by the platform layer and its backends.
#pragma once

#include <string>
#include <string_view>

namespace fenlo::platform {

// UTF-16 to UTF-8, with U+FFFD in place of each unpaired surrogate.
std::string utf16_to_utf8_lossy(std::u16string_view text);
// UTF-8 to UTF-16; invalid byte sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// Removes Unicode White_Space characters at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);
// Full Unicode lower-casing, independent of the user's locale.
std::string unicode_lowercase(std::string_view text);

}  // namespace fenlo::platform
