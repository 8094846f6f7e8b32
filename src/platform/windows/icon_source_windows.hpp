// Application icons on Windows: the executable's first icon from the shell (SHDefExtractIconW) at
// the requested size, read back through GDI (GetIconInfo, GetDIBits) as top-down 32-bit rows of
// the colour bitmap and of the mask. GDI objects are created and released per call, so requests
// from several threads need no lock.
#pragma once

#ifdef _WIN32

#include "platform/icon_source.hpp"

namespace fenlo::platform::windows {

class WindowsIconSource final : public IconSource {
 public:
  std::optional<IconBits> icon_bits(const std::string& path, int size) override;
};

}  // namespace fenlo::platform::windows

#endif  // _WIN32
