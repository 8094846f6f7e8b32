// Application icons as the system draws them: the pixels of one executable's icon at a requested
// size, before any fix-up. The rules that turn them into the picture the interface shows (colour
// order, transparency from the mask, PNG) live above this layer, so every backend is treated
// alike; a backend only reports what the system hands it.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace fenlo::platform {

// One icon at size × size: 4 bytes a pixel, rows top to bottom.
struct IconBits {
  // Blue, green, red, alpha; none when the icon has no colour picture (a monochrome icon).
  std::optional<Bytes> colour;
  // The transparency mask: a pixel whose first byte is 0 is opaque. None when it cannot be read.
  std::optional<Bytes> mask;
  friend bool operator==(const IconBits&, const IconBits&) = default;
};

class IconSource {
 public:
  virtual ~IconSource() = default;
  // The icon of the executable at `path`, drawn at `size` pixels square; none when the system
  // has no icon for it. Called from several blocking-pool threads at once.
  virtual std::optional<IconBits> icon_bits(const std::string& path, int size) = 0;
};

}  // namespace fenlo::platform
