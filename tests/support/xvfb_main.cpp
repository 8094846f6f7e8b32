// GoogleTest entry point for tests that need an X display: starts a private Xvfb server for
// this process (so parallel test processes never share a clipboard, focus or windows), runs the
// cases, then stops the server.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t start_xvfb(std::string& display) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Dies with the test process: a crashed test must not leave a server holding its output open.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::string fd = std::to_string(fds[1]);
    // -displayfd picks a free display number and writes it back once the server accepts clients.
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return -1;
  display = ":" + number;
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  pid_t xvfb = -1;
  bool listing = testing::GTEST_FLAG(list_tests);
  if (!listing && std::getenv("FENLO_TEST_USE_DISPLAY") == nullptr) {
    std::string display;
    xvfb = start_xvfb(display);
    if (xvfb < 0) {
      std::fprintf(stderr, "could not start Xvfb for this test\n");
      return 1;
    }
    setenv("DISPLAY", display.c_str(), 1);
  }
  int rc = RUN_ALL_TESTS();
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  return rc;
}
