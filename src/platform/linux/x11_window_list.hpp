// The desktop's top-level windows on an EWMH window manager: the managed client list in stacking
// order (topmost first), each window's UTF-8 title and owner pid; skip-taskbar, utility and
// similar windows count as tool windows, hidden ones (minimised to nowhere, on another desktop)
// as cloaked. Executables are regular files with an execute bit, named by their file name.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/result.hpp"
#include "platform/window_list.hpp"

typedef struct xcb_connection_t xcb_connection_t;

namespace fenlo::platform::linux {

class X11WindowList final : public WindowList {
 public:
  // Its own connection to `display_name` (empty: $DISPLAY), so window listing never waits on
  // other users of the platform's connection.
  static Result<std::unique_ptr<X11WindowList>> open(const std::string& display_name = {});
  ~X11WindowList() override;

  std::vector<RawWindow> raw_windows() override;
  std::optional<ExecutableStem> application_stem(std::string_view path) override;
  std::optional<std::string> own_executable_path() override;

 private:
  X11WindowList() = default;
  std::mutex mutex_;  // guards connection_
  // XCB rather than Xlib: its requests can all be sent before the first answer is awaited.
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint32_t client_list_stacking_ = 0, client_list_ = 0, wm_name_ = 0, wm_pid_ = 0, utf8_ = 0,
                wm_state_ = 0, state_hidden_ = 0, state_skip_taskbar_ = 0, window_type_ = 0,
                type_normal_ = 0, type_dialog_ = 0, wm_desktop_ = 0, current_desktop_ = 0;
};

// A regular file that someone may execute: its file name, lower-cased and as spelt.
std::optional<ExecutableStem> posix_application_stem(std::string_view path);

}  // namespace fenlo::platform::linux
