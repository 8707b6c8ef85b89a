#include "base/context.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace zarquel {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelIsIdempotentAndKeepsOneError) {
  Context ctx;
  EXPECT_FALSE(ctx.cancelled());
  // Taken before the cancel, so the last check compares identity across it.
  const Error first = ctx.err();
  ctx.cancel();
  ctx.cancel();
  EXPECT_TRUE(ctx.cancelled());
  EXPECT_EQ(ctx.err().message(), "context canceled");
  EXPECT_TRUE(ctx.err().is(first));
}

TEST(Context, WaitEndsAtTheDeadlineWhenNotCancelled) {
  Context ctx;
  EXPECT_FALSE(ctx.waitUntil(Context::Clock::now() + 1ms));
  EXPECT_FALSE(ctx.waitUntil(Context::Clock::now() - 1s));
}

TEST(Context, CancelFromAnotherThreadWakesAWaiter) {
  Context ctx;
  // The waiter would otherwise sleep for an hour; the test finishing at all
  // shows it was woken.
  std::thread canceller([&] { ctx.cancel(); });
  EXPECT_TRUE(ctx.waitUntil(Context::Clock::now() + 1h));
  canceller.join();
  EXPECT_TRUE(ctx.waitUntil(Context::Clock::now() + 1h)) << "stays cancelled";
}

TEST(Context, KernelTimeoutHoldsInThePlatformsRange) {
  constexpr std::int64_t max32 = 2'147'483'647;  // a 32-bit time_t
  constexpr std::int64_t max64 = INT64_MAX;
  struct Case {
    std::chrono::nanoseconds wait;
    std::int64_t maxSeconds;
    KernelTimeout want;
  };
  const Case cases[] = {
      {-1s, max32, {0, 0}},
      {0ns, max32, {0, 0}},
      {1500ms, max32, {1, 500'000'000}},
      {std::chrono::seconds(max32) + 999ms, max32, {max32, 0}},
      {std::chrono::seconds(max32) - 1ns, max32, {max32 - 1, 999'999'999}},
      // retry.delay_seconds: 3000000000, past a 32-bit time_t, within a 64-bit one.
      {3'000'000'000s, max32, {max32, 0}},
      {3'000'000'000s, max64, {3'000'000'000, 0}},
      {std::chrono::nanoseconds::max(), max32, {max32, 0}},
      {std::chrono::nanoseconds::max(), max64, {9'223'372'036, 854'775'807}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kernelTimeout(c.wait, c.maxSeconds), c.want) << c.wait.count() << " ns, max " << c.maxSeconds;
  }
}

// The state letter of a thread of this process ('S' while it sleeps in the
// kernel, 'R' while it runs), from /proc.
char threadState(long tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

TEST(Context, FarDeadlineSleepsUntilCancelled) {
  // Past what a 32-bit time_t holds, and the clock's very end: the waiter
  // must sleep in the kernel, not spin on a timeout the kernel refuses.
  for (const auto deadline : {deadlineAfter(3'000'000'000s), Context::Clock::time_point::max()}) {
    Context ctx;
    std::atomic<long> waiterTid{0};
    bool cancelled = false;
    std::thread waiter([&] {
      waiterTid = ::syscall(SYS_gettid);
      cancelled = ctx.waitUntil(deadline);
    });
    while (waiterTid == 0) std::this_thread::yield();
    // A spinning waiter never shows as asleep. The bound only keeps a
    // failing run from hanging; a sound one sees the sleep at once.
    const auto giveUp = Context::Clock::now() + 30s;
    char state = '?';
    while ((state = threadState(waiterTid)) != 'S' && Context::Clock::now() < giveUp) std::this_thread::yield();
    ctx.cancel();
    waiter.join();
    EXPECT_EQ(state, 'S') << "the waiter never slept";
    EXPECT_TRUE(cancelled);
  }
}

TEST(Context, DescriptorBecomesReadableOnCancel) {
  Context ctx;
  pollfd pfd{ctx.fd(), POLLIN, 0};
  // The zero timeout makes poll report the present state instead of waiting.
  EXPECT_EQ(::poll(&pfd, 1, 0), 0);
  ctx.cancel();
  EXPECT_EQ(::poll(&pfd, 1, 0), 1);
  EXPECT_EQ(::poll(&pfd, 1, 0), 1) << "readable for good";
}

TEST(Context, BackgroundNeverCancels) {
  const Context& bg = Context::background();
  bg.cancel();
  EXPECT_FALSE(bg.cancelled());
  // poll ignores a negative descriptor, so -1 can stand in a poll set without effect.
  EXPECT_EQ(bg.fd(), -1);
  EXPECT_FALSE(bg.waitUntil(Context::Clock::now() + 1ms));
}

}  // namespace
}  // namespace zarquel
