/*
 * Computes each due time from the fixed start instead of the previous tick, so late wake-ups add
 * no drift; waitForTick sleeps until the delivery time and then advances the schedule.
 */
#include "updater/ticker.h"

#include <algorithm>
#include <limits>

namespace zarquel {

namespace {

using Clock = Ticker::Clock;

// Saturates instead of wrapping: a grid point beyond the clock's range is
// simply never reached.
Clock::time_point addSaturating(Clock::time_point t, std::chrono::nanoseconds d) {
  const auto rep = t.time_since_epoch().count();
  const auto add = std::chrono::duration_cast<Clock::duration>(d).count();
  if (add > 0 && rep > std::numeric_limits<Clock::rep>::max() - add) return Clock::time_point::max();
  return t + Clock::duration(add);
}

}  // namespace

// The 1 ns minimum keeps take from dividing by zero.
Ticker::Ticker(Clock::time_point start, std::chrono::nanoseconds interval)
    : start_(start), interval_(std::max(interval, std::chrono::nanoseconds(1))),
      next_(addSaturating(start, interval_)) {}

Clock::time_point Ticker::deliveryTime(Clock::time_point now) const noexcept {
  return std::max(now, next_);
}

void Ticker::take(Clock::time_point at) noexcept {
  if (at < next_) return;  // nothing was due yet
  // Rounds down: with start 0, interval 5 and next_ 5, taking at 12 gives 2 periods and next_ 15,
  // dropping the tick due at 10.
  const auto periods = (at - start_) / interval_;
  next_ = addSaturating(start_, interval_ * (periods + 1));
}

bool waitForTick(const Context& ctx, Ticker& ticker) {
  const auto due = ticker.deliveryTime(Clock::now());
  if (ctx.waitUntil(due)) return false;
  ticker.take(Clock::now());
  return true;
}

}  // namespace zarquel
