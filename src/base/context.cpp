#include "base/context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <limits>
#include <new>

namespace zarquel {

namespace {

// A wait past what time_t holds would be cast to a negative timeout, which
// ppoll refuses at once: the wait would spin instead of sleeping.
timespec toTimespec(std::chrono::nanoseconds ns) {
  const KernelTimeout timeout = kernelTimeout(ns, std::numeric_limits<time_t>::max());
  return timespec{static_cast<time_t>(timeout.seconds), static_cast<long>(timeout.nanoseconds)};
}

// A wait in whole milliseconds for poll(2), rounded up so that it never ends
// before the deadline and spins. Not ppoll(2): Debian 12's C library hands
// the 64-bit timespec of a fortified ppoll to the call of the 32-bit time_t
// on armhf (a build with _TIME_BITS=64 and _FORTIFY_SOURCE), which reads its
// seconds and drops the fraction.
int pollTimeout(std::chrono::nanoseconds ns) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(ns).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, std::numeric_limits<int>::max()));
}

}  // namespace

Context::Context() : canceledError_("context canceled") {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without its descriptor the context could not wake anybody; there is no
  // sane way to carry on.
  if (fd_ < 0) std::terminate();
}

Context::Context(Background) : canceledError_("context canceled") {}

Context::~Context() {
  if (fd_ >= 0) ::close(fd_);
}

const Context& Context::background() {
  // Never destroyed: tasks still running while the process exits may use it.
  static const Context* const instance = new Context(Background{});
  return *instance;
}

void Context::cancel() const noexcept {
  if (fd_ < 0) return;
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  const std::uint64_t one = 1;
  // write(2) is async-signal-safe; a full counter cannot happen with one write.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

bool Context::waitUntil(Clock::time_point deadline) const {
  for (;;) {
    if (cancelled()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    if (fd_ < 0) {
      const timespec timeout = toTimespec(deadline - now);
      ::nanosleep(&timeout, nullptr);
      continue;
    }
    pollfd pfd{fd_, POLLIN, 0};
    // Woken by the deadline, the cancellation or a stray signal; the loop
    // sorts out which.
    ::poll(&pfd, 1, pollTimeout(deadline - now));
  }
}

KernelTimeout kernelTimeout(std::chrono::nanoseconds wait, std::int64_t maxSeconds) noexcept {
  if (wait <= std::chrono::nanoseconds::zero()) return KernelTimeout{};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  if (seconds.count() >= maxSeconds) return KernelTimeout{maxSeconds, 0};
  return KernelTimeout{seconds.count(), (wait - seconds).count()};
}

Context::Clock::time_point deadlineAfter(std::chrono::nanoseconds delay) noexcept {
  const auto now = Context::Clock::now();
  const auto room = Context::Clock::time_point::max() - now;
  if (delay > room) return Context::Clock::time_point::max();
  return now + std::chrono::duration_cast<Context::Clock::duration>(delay);
}

}  // namespace zarquel
