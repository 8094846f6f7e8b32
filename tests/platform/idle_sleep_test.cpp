// The Linux idle-sleep block where no logind can be reached: a documented no-op that succeeds.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/logind.hpp"

namespace fenlo::platform::linux {
namespace {

TEST(LogindIdleSleep, IsANoOpThatSucceedsWithoutASystemBus) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/fenlo-test-system-bus", 1);
  auto lock = inhibit("idle", "Fenlo", "test", "block");
  ASSERT_TRUE(lock.has_value()) << lock.error();
  EXPECT_FALSE(lock->held());

  LogindIdleSleepBlocker blocker;
  EXPECT_TRUE(blocker.prevent_idle_sleep());
  blocker.allow_idle_sleep();
  blocker.allow_idle_sleep();  // harmless without a block
}

}  // namespace
}  // namespace fenlo::platform::linux
