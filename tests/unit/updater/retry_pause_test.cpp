#include "updater/retry.h"

#include <gtest/gtest.h>

#include <limits>

#include "config/config.h"

namespace zarquel {
namespace {

using std::chrono::nanoseconds;

TEST(RetryPause, CoversTheWholeRangeOfTheConfiguredSecondsWithoutWrapping) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t seconds;
    nanoseconds expected;
  } cases[] = {
      // Zero or less is no pause, however far below zero: these would wrap
      // if multiplied out.
      {kMin, nanoseconds::zero()},
      {-kMaxDelaySeconds - 1, nanoseconds::zero()},
      {-kMaxDelaySeconds, nanoseconds::zero()},
      {-1, nanoseconds::zero()},
      {0, nanoseconds::zero()},
      {1, std::chrono::seconds(1)},
      {600, std::chrono::minutes(10)},
      {kMaxDelaySeconds, nanoseconds(kMaxDelaySeconds * 1'000'000'000)},
      // Refused when the configuration is loaded; the conversion still
      // saturates rather than wraps.
      {kMaxDelaySeconds + 1, nanoseconds::max()},
      {kMax, nanoseconds::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(retryPause(c.seconds), c.expected) << c.seconds;
}

}  // namespace
}  // namespace zarquel
