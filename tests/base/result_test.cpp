/*
 * Checks a function that returns either an int or a failure message: 3 comes back as the value, 0
 * as the error.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

namespace fenlo {
namespace {

Result<int> parse_positive(int value) {
  if (value <= 0) return fail("value must be positive");
  return value;
}

TEST(Result, CarriesValueOrMessage) {
  auto good = parse_positive(3);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 3);
  auto bad = parse_positive(0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "value must be positive");
}

}  // namespace
}  // namespace fenlo
