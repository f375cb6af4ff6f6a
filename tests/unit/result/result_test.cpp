/*
 * Tests that shell::Result holds either a value or an error, including the void form, which holds
 * only an optional error.
 */
#include "shell/result.h"

#include <gtest/gtest.h>

#include <string>

namespace {

enum class DemoError { Bad };

shell::Result<int, DemoError> half(int n) {
  // Odd input yields the error, so half(3) fails and value_or falls back to -1.
  if (n % 2 != 0) return shell::err(DemoError::Bad);
  return n / 2;
}

TEST(Result, CarriesValueOrError) {
  auto good = half(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), DemoError::Bad);
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, VoidResult) {
  // A default-constructed void result counts as success.
  shell::Result<void, DemoError> fine;
  EXPECT_TRUE(fine.ok());
  shell::Result<void, DemoError> failed = shell::err(DemoError::Bad);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), DemoError::Bad);
}

}  // namespace
