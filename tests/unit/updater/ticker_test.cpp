#include "updater/ticker.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarquel {
namespace {

using namespace std::chrono_literals;
using Clock = Ticker::Clock;

// Minutes since the ticker was created, as time points on a fake clock.
Clock::time_point at(std::chrono::nanoseconds sinceStart) { return Clock::time_point(1h) + sinceStart; }

// Simulates the loop: passes of the given lengths, each started when a tick
// is delivered (the first at creation); returns the delivery times.
std::vector<Clock::time_point> deliveries(std::chrono::nanoseconds interval,
                                          const std::vector<std::chrono::nanoseconds>& passLengths) {
  Ticker ticker(at(0min), interval);
  std::vector<Clock::time_point> out;
  Clock::time_point now = at(0min);
  for (const auto length : passLengths) {
    now += length;  // the pass runs
    const auto delivered = ticker.deliveryTime(now);
    ticker.take(delivered);
    out.push_back(delivered);
    now = delivered;
  }
  return out;
}

TEST(Ticker, FirstTickFallsOneIntervalAfterCreation) {
  EXPECT_EQ(deliveries(5min, {10s}), (std::vector{at(5min)}));
}

TEST(Ticker, ALongPassIsFollowedByOneHeldTickAndTheGridHolds) {
  // Created at 0:00, initial pass until 0:12: the due times 0:05 and 0:10
  // give one tick at 0:12, and the next falls due at 0:15.
  EXPECT_EQ(deliveries(5min, {12min, 1min, 1min}), (std::vector{at(12min), at(15min), at(20min)}));
}

TEST(Ticker, APassOfTwoAndAHalfIntervalsYieldsASingleExtraPass) {
  EXPECT_EQ(deliveries(4min, {1min, 10min, 0min}), (std::vector{at(4min), at(14min), at(16min)}));
}

TEST(Ticker, LateWakeUpsDoNotShiftTheGrid) {
  Ticker ticker(at(0min), 5min);
  ticker.take(at(5min) + 3ms);
  EXPECT_EQ(ticker.nextDue(), at(10min));
  ticker.take(at(10min));
  EXPECT_EQ(ticker.nextDue(), at(15min));
  EXPECT_EQ(ticker.deliveryTime(at(11min)), at(15min)) << "nothing held: wait for the grid";
}

TEST(Ticker, HugeIntervalsSaturateInsteadOfWrapping) {
  Ticker ticker(at(0min), std::chrono::nanoseconds::max());
  EXPECT_EQ(ticker.nextDue(), Clock::time_point::max());
  EXPECT_EQ(ticker.deliveryTime(at(1min)), Clock::time_point::max());
}

TEST(Ticker, WaitEndsAtOnceWhenCancelled) {
  Context ctx;
  ctx.cancel();
  Ticker ticker(Clock::now(), 1h);
  EXPECT_FALSE(waitForTick(ctx, ticker));
}

}  // namespace
}  // namespace zarquel
