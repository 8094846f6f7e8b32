// The desktop's top-level windows and what counts as an application on this system: the raw
// facts meeting detection reads to find calls by their window titles. The rules that pick and
// clean the windows live above this layer, so every backend is filtered alike; a backend only
// reports what the system says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace fenlo::platform {

// One top-level window as the system enumerates it, before any filtering.
struct RawWindow {
  NativeWindow handle = 0;
  std::uint32_t pid = 0;
  std::string title;         // UTF-8; empty when it has none or cannot be read
  bool visible = true;
  bool tool_window = false;  // kept off the task bar (tool, utility or skip-taskbar windows)
  bool cloaked = false;      // present but not shown (another virtual desktop, hidden)
  friend bool operator==(const RawWindow&, const RawWindow&) = default;
};

// The executable's name as application ids and display names use it.
struct ExecutableStem {
  std::string lower;     // full Unicode lower case
  std::string own_case;  // as the file system spells it
  friend bool operator==(const ExecutableStem&, const ExecutableStem&) = default;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  // Every top-level window in Z order, topmost first.
  virtual std::vector<RawWindow> raw_windows() = 0;
  // The stem of `path` when it names an application executable on this system; nothing when it
  // does not. Only the name is looked at where the system marks executables by name.
  virtual std::optional<ExecutableStem> application_stem(std::string_view path) = 0;
  // The path of this program's own executable, when the system tells it.
  virtual std::optional<std::string> own_executable_path() = 0;
};

// Windows' rule (the Win32 and fake backends): the extension is exactly "exe" in any ASCII case,
// and the stem is the file name without it.
std::optional<ExecutableStem> exe_application_stem(std::string_view path);

}  // namespace fenlo::platform
