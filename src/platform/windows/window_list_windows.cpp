/*
 * Collects the top-level windows and finds the path of the running program. raw_windows() hands
 * its vector to EnumWindows, whose callback adds one record per window; choosing among the records
 * is left to the caller.
 */
#ifdef _WIN32

#include "platform/windows/window_list_windows.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// clang-format off
#include <dwmapi.h>
// clang-format on

#include <vector>

#include "platform/text.hpp"

namespace fenlo::platform::windows {
namespace {

std::string narrow(const wchar_t* text, std::size_t length) {
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

// Each query runs only if the window passed those before it, so a hidden, tool or cloaked window
// is recorded without a title.
BOOL CALLBACK collect_window_proc(HWND window, LPARAM param) {
  // EnumWindows calls back before it returns, so the caller's local vector is still alive.
  auto& out = *reinterpret_cast<std::vector<RawWindow>*>(param);
  RawWindow raw;
  raw.handle = static_cast<NativeWindow>(reinterpret_cast<std::uintptr_t>(window));
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  raw.pid = pid;
  raw.visible = IsWindowVisible(window) != FALSE;
  if (raw.visible) {
    raw.tool_window = (GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0;
  }
  if (raw.visible && !raw.tool_window) {
    // A failed query counts as not cloaked (older systems, no compositor).
    DWORD cloaked = 0;
    raw.cloaked = SUCCEEDED(DwmGetWindowAttribute(window, DWMWA_CLOAKED, &cloaked, sizeof(cloaked))) && cloaked != 0;
  }
  if (raw.visible && !raw.tool_window && !raw.cloaked) {
    int length = GetWindowTextLengthW(window);
    if (length > 0) {
      std::vector<wchar_t> buffer(static_cast<std::size_t>(length) + 1, L'\0');
      // The title may change after its length was read; only the units actually copied, without
      // the closing zero, are used.
      int copied = GetWindowTextW(window, buffer.data(), length + 1);
      if (copied > 0) raw.title = narrow(buffer.data(), static_cast<std::size_t>(copied));
    }
  }
  out.push_back(std::move(raw));
  return TRUE;  // every top-level window is looked at
}

}  // namespace

std::vector<RawWindow> WindowsWindowList::raw_windows() {
  std::vector<RawWindow> windows;
  // Whatever was collected counts, even when the enumeration stops early.
  EnumWindows(&collect_window_proc, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

std::optional<ExecutableStem> WindowsWindowList::application_stem(std::string_view path) {
  return exe_application_stem(path);
}

std::optional<std::string> WindowsWindowList::own_executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    // A truncated path returns the full buffer size, so only a smaller length proves that it
    // fitted.
    if (length < buffer.size()) return narrow(buffer.data(), length);
    // Doubling from 260 reaches 33280 at the eighth try, above the longest path Windows allows, so
    // the loop ends there.
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace fenlo::platform::windows

#endif
