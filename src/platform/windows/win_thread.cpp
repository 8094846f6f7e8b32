#ifdef _WIN32

#include "platform/windows/win_thread.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/text.hpp"

// MinGW's headers of this release do not declare it; kernel32 exports it (Windows 10 1607 on).
extern "C" __declspec(dllimport) HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);

namespace fenlo::platform::windows {

void name_this_thread(const std::string& name) {
  std::u16string units = utf8_to_utf16(name);
  std::wstring wide(units.begin(), units.end());
  (void)SetThreadDescription(GetCurrentThread(), wide.c_str());
}

}  // namespace fenlo::platform::windows

#endif
