#include "app/restart.hpp"

#include <unistd.h>

#include <cstdio>

namespace fenlo::app {

void restart_program(char** argv) {
  execv("/proc/self/exe", argv);
  std::perror("fenlo: restart failed");
}

}  // namespace fenlo::app
