// GoogleTest entry point for tests that need an X display: starts a private Xvfb server for
// this process (so parallel test processes never share a clipboard, focus or windows), runs the
// cases, then stops the server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "private_xvfb.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  pid_t xvfb = -1;
  bool listing = testing::GTEST_FLAG(list_tests);
  if (!listing && std::getenv("FENLO_TEST_USE_DISPLAY") == nullptr) {
    std::string display;
    xvfb = fenlo::test::start_private_xvfb(display);
    if (xvfb < 0) {
      std::fprintf(stderr, "could not start Xvfb for this test\n");
      return 1;
    }
    setenv("DISPLAY", display.c_str(), 1);
  }
  int rc = RUN_ALL_TESTS();
  fenlo::test::stop_private_xvfb(xvfb);
  return rc;
}
