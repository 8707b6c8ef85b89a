/*
 * Clamps the seconds at both ends first, so the multiplication cannot overflow.
 */
#include "updater/retry.h"

#include <limits>

namespace zarquel {

std::chrono::nanoseconds retryPause(std::int64_t delaySeconds) noexcept {
  using std::chrono::nanoseconds;
  constexpr std::int64_t perSecond = 1'000'000'000;
  if (delaySeconds <= 0) return nanoseconds::zero();
  // Dividing the limit avoids overflow in the check itself: 9223372036 still converts exactly,
  // 9223372037 saturates.
  if (delaySeconds > std::numeric_limits<nanoseconds::rep>::max() / perSecond) return nanoseconds::max();
  return nanoseconds(delaySeconds * perSecond);
}

}  // namespace zarquel
