// Errors are values: every fallible operation answers a Result carrying the exact
// human-readable text callers and users see.
#pragma once

#include <expected>
#include <string>

namespace fenlo {

template <typename T>
using Result = std::expected<T, std::string>;

// Shorthand for an error result: `return fail("Settings not loaded");`
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace fenlo
