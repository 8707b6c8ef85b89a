// The schedule of the update loop: ticks fall due on the fixed grid
// start + k * interval. At most one tick is held while the loop is busy; any
// further due times are dropped, and the grid never shifts by the time the
// passes take. The schedule is pure arithmetic over time points handed in,
// so it can be checked without a clock; waitForTick adds the real waiting.
#pragma once

#include <chrono>

#include "base/context.h"

namespace zarquel {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  Ticker(Clock::time_point start, std::chrono::nanoseconds interval);

  // When the next tick is delivered to a loop that starts waiting at `now`:
  // at once if a tick is held, else at the next due time.
  [[nodiscard]] Clock::time_point deliveryTime(Clock::time_point now) const noexcept;

  // Takes the tick delivered at `at`; the next one falls due at the first
  // grid point strictly after `at`.
  void take(Clock::time_point at) noexcept;

  [[nodiscard]] Clock::time_point nextDue() const noexcept { return next_; }

 private:
  Clock::time_point start_;
  std::chrono::nanoseconds interval_;
  Clock::time_point next_;
};

// Waits for the next tick or the cancellation. Returns false when cancelled;
// a tick and the cancellation ready at once may go either way.
[[nodiscard]] bool waitForTick(const Context& ctx, Ticker& ticker);

}  // namespace zarquel
