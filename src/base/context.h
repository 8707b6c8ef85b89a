// Cancellation shared by every wait and every request of the update engine.
// Cancelling wakes all of them at once: the context owns an event descriptor
// that becomes readable on cancellation, so a waiter sleeps in the kernel
// until either its deadline or the cancellation, and never polls a flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/error.h"

namespace zarquel {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // A context that is never cancelled, for work that must not be cut short
  // by a stop (the change notification).
  [[nodiscard]] static const Context& background();

  // Safe from any thread, any number of times, and from a signal handler;
  // only the first call has an effect.
  void cancel() const noexcept;

  [[nodiscard]] bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // The cancellation error, "context canceled"; the same value on every call.
  [[nodiscard]] const Error& err() const noexcept { return canceledError_; }

  // Sleeps until `deadline` or the cancellation, whichever comes first.
  // Returns true when the wait ended because the context is cancelled.
  bool waitUntil(Clock::time_point deadline) const;

  // A descriptor that becomes readable once the context is cancelled and
  // stays so; -1 for the background context. Add it to a poll set to be woken
  // by the cancellation; never read from it.
  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  struct Background {};
  explicit Context(Background);

  int fd_ = -1;
  mutable std::atomic<bool> cancelled_{false};
  Error canceledError_;
};

// Now plus `delay`, saturating at the clock's end instead of wrapping.
[[nodiscard]] Context::Clock::time_point deadlineAfter(std::chrono::nanoseconds delay) noexcept;

// A wait as the kernel takes it: whole seconds and the nanoseconds beyond.
struct KernelTimeout {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const KernelTimeout&) const = default;
};

// The timeout for a wait of `wait` where a timeout holds at most
// `maxSeconds` seconds (time_t's range: 2^31 - 1 on a 32-bit time_t). A
// negative wait is none; a longer one is cut to the most the platform can
// hold, and the waiter, woken before its deadline, waits again.
[[nodiscard]] KernelTimeout kernelTimeout(std::chrono::nanoseconds wait, std::int64_t maxSeconds) noexcept;

}  // namespace zarquel
