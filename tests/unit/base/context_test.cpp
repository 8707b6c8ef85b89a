/*
 * Checks from the outside how a Context is cancelled. Cancelling raises a flag that stays up, ends
 * timed waits with true and makes a descriptor readable for poll. The error keeps one identity
 * throughout. The shared background context is the exception: it ignores cancel.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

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
