// The desktop's top-level windows on Windows: EnumWindows in Z order (topmost first), each
// window's visibility, WS_EX_TOOLWINDOW, DWM cloaking, title (sized by GetWindowTextLengthW) and
// owning process. Executables are named by their ".exe" extension.
#pragma once

#ifdef _WIN32

#include "platform/window_list.hpp"

namespace fenlo::platform::windows {

class WindowsWindowList final : public WindowList {
 public:
  // Windows that fail a test are reported with the facts read so far, in the order the detector
  // checks them (visible, tool window, cloaked, then the title), so no title is read for a window
  // that is dropped anyway.
  std::vector<RawWindow> raw_windows() override;
  std::optional<ExecutableStem> application_stem(std::string_view path) override;
  std::optional<std::string> own_executable_path() override;
};

}  // namespace fenlo::platform::windows

#endif  // _WIN32
