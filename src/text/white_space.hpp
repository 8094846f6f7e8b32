// Unicode White_Space handling on UTF-8 text. Trimming and splitting here use the White_Space
// property only (not word-break rules), so a text of "blanks" means any White_Space code point.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fenlo::text {

// Whether a code point has the White_Space property.
bool is_white_space(char32_t c);

// `text` without its leading and trailing White_Space code points. Ill-formed UTF-8 is kept as is.
std::string_view trim_white_space(std::string_view text);

// The pieces of `text` between runs of White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace fenlo::text
