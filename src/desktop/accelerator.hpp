// Keyboard accelerators as users and settings write them ("CommandOrControl+Shift+Space").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace fenlo::desktop {

enum Modifier : std::uint8_t { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

struct Accelerator {
  std::uint8_t modifiers = 0;
  // The key in canonical form: "A".."Z", "0".."9", "F1".."F24", "Space", "Enter", "Tab",
  // "Escape", "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown", "Up", "Down",
  // "Left", "Right", or one punctuation character.
  std::string key;
  bool operator==(const Accelerator&) const = default;
};

// Exactly one key and any modifiers, separated by "+", case-insensitive; Control on Linux and
// Windows stands for CommandOrControl.
Result<Accelerator> parse_accelerator(std::string_view text);
std::string to_string(const Accelerator& accelerator);

}  // namespace fenlo::desktop
