// The Win32 tests' text between UTF-8 (what they compare) and UTF-16 (what Win32 takes and
// gives), and the path of the test program itself.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace fenlo::testing {

// A window text, a clipboard string or a path as UTF-8, for comparing with what the tests wrote.
inline std::string utf8(std::wstring_view w) {
  return platform::utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

inline std::wstring wide(std::string_view s) {
  auto u = platform::utf8_to_utf16(s);
  return std::wstring(u.begin(), u.end());
}

inline std::string own_executable() {
  wchar_t module[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  return utf8(std::wstring_view(module, length));
}

}  // namespace fenlo::testing
