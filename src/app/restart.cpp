#include "app/restart.hpp"

#ifdef _WIN32
#include <windows.h>

#include <string>
#include <vector>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <system_error>

namespace fenlo::app {

#ifdef _WIN32
std::optional<std::filesystem::path> installed_executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

// Windows has no exec: the new process starts with this one's command line (as the system gave
// it, so no argument is re-quoted) and this one ends at once, as exec would have replaced it.
// The caller has let go of the single-instance pipe by then (the event loop ended).
void restart_program(const std::optional<std::filesystem::path>& executable, char** /*argv*/) {
  auto path = executable ? executable : installed_executable_path();
  if (!path) {
    std::fputs("fenlo: restart failed: the program's own path is unknown\n", stderr);
    return;
  }
  std::wstring command_line = ::GetCommandLineW();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(path->c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    std::fprintf(stderr, "fenlo: restart failed: %s\n", std::system_category().message(static_cast<int>(::GetLastError())).c_str());
    return;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  std::fflush(nullptr);
  ::ExitProcess(0);
}
#else
std::optional<std::filesystem::path> installed_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

void restart_program(const std::optional<std::filesystem::path>& executable, char** argv) {
  execv(executable ? executable->c_str() : "/proc/self/exe", argv);
  std::perror("fenlo: restart failed");
}
#endif

}  // namespace fenlo::app
