#include "app/restart.hpp"

#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace fenlo::app {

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

}  // namespace fenlo::app
