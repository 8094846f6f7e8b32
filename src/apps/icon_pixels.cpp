// The pixel fix-up of application icons, kept apart from the PNG encoding so that builds without
// libpng (the Windows cross build) share it.
#include "apps/icons.hpp"

#include <utility>

namespace fenlo::apps {

std::optional<platform::Bytes> icon_rgba(const platform::IconBits& bits, int size) {
  if (!bits.colour || size <= 0) return std::nullopt;
  const std::size_t pixels = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
  if (bits.colour->size() != pixels * 4) return std::nullopt;
  platform::Bytes rgba = *bits.colour;
  bool any_alpha = false;
  for (std::size_t i = 0; i < pixels; ++i) {
    std::swap(rgba[i * 4], rgba[i * 4 + 2]);
    any_alpha = any_alpha || rgba[i * 4 + 3] != 0;
  }
  if (any_alpha) return rgba;
  // A mask of the wrong size is as good as unreadable.
  const bool has_mask = bits.mask && bits.mask->size() == pixels * 4;
  for (std::size_t i = 0; i < pixels; ++i) {
    rgba[i * 4 + 3] = !has_mask || (*bits.mask)[i * 4] == 0 ? 255 : 0;
  }
  return rgba;
}

}  // namespace fenlo::apps
