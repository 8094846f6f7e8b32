// The few Unicode text rules that settings and snippets share, on UTF-8 strings: White_Space
// trimming, the full lower-case mapping and the "alphanumeric" character test. Built on ICU's
// character properties only (never its word-break rules or case folding, whose notion of a word
// differs from ours: "don" must match in "don't" and "_" separates words).
#pragma once

#include <string>
#include <string_view>

namespace fenlo::text {

// Leading and trailing characters with the Unicode White_Space property removed.
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-case mapping of a whole text, with the final-sigma context rule.
std::string to_lower_full(std::string_view text);

// Alphabetic, or in one of the number categories Nd, Nl, No.
bool is_alphanumeric(char32_t c);

bool is_white_space(char32_t c);

}  // namespace fenlo::text
