// Without an accessibility bus the AT-SPI reader answers "no automation" at once (and the process
// survives: libatspi aborts on any call after a failed connection). Its own process, since
// libatspi connects once per process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/linux/atspi_focused_text.hpp"
#include "support/temp_dir.hpp"

namespace fenlo::platform {
namespace {

TEST(AtspiFocusedTextNoBus, UnavailableAtOnce) {
  test::TempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  linux::AtspiFocusedText reader;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    auto reading = read_selected_text_via_automation(reader);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(reading.has_value());
    EXPECT_EQ(reading.error(), FocusedTextUnavailable::kNoAutomation);
    EXPECT_LT(took, linux::AtspiFocusedText::kReadingDeadline);
  }
}

}  // namespace
}  // namespace fenlo::platform
