#include "base/error.h"

#include <gtest/gtest.h>

namespace zarquel {
namespace {

Result<int> parsePositive(int v) {
  if (v <= 0) return fail("not positive");
  return v;
}

Result<int> doubled(int v) {
  const int parsed = ZQ_TRY("checking input", parsePositive(v));
  return parsed * 2;
}

TEST(Error, WrapPrefixesTheCauseAndKeepsItReachable) {
  const Error cause("open x: no such file or directory");
  const Error wrapped = Error::wrap("reading config file", cause);
  EXPECT_EQ(wrapped.message(), "reading config file: open x: no such file or directory");
  ASSERT_TRUE(wrapped.cause().has_value());
  EXPECT_EQ(wrapped.cause()->message(), cause.message());
  EXPECT_TRUE(wrapped.is(cause));
  EXPECT_FALSE(cause.is(wrapped));
  EXPECT_FALSE(wrapped.is(Error(cause.message()))) << "identity, not text";
  EXPECT_FALSE(cause.cause().has_value());
}

TEST(Error, TryPassesValuesOnAndWrapsFailures) {
  EXPECT_EQ(doubled(3).value(), 6);
  const auto failed = doubled(-1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "checking input: not positive");
}

}  // namespace
}  // namespace zarquel
