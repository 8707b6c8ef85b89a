#include "updater/retry.h"

#include <limits>
#include <optional>

#include "updater/dns_updater.h"

namespace zarquel {

std::chrono::nanoseconds retryPause(std::int64_t delaySeconds) noexcept {
  using std::chrono::nanoseconds;
  constexpr std::int64_t perSecond = 1'000'000'000;
  if (delaySeconds <= 0) return nanoseconds::zero();
  if (delaySeconds > std::numeric_limits<nanoseconds::rep>::max() / perSecond) return nanoseconds::max();
  return nanoseconds(delaySeconds * perSecond);
}

Status DNSUpdater::updateSubdomain(const Context& ctx, const std::string& subdomain, const std::string& ip,
                                   bool proxied, const AddressFamily& family) const {
  const std::int64_t maxAttempts = config.Retry.MaxAttempts;
  const std::chrono::nanoseconds pause = retryPause(config.Retry.DelaySeconds);
  const std::string failedAfter = "failed after " + std::to_string(maxAttempts) + " attempts";

  std::optional<Error> lastErr;
  for (std::int64_t attempt = 1; attempt <= maxAttempts; ++attempt) {
    auto status = updateSubdomainAttempt(ctx, subdomain, ip, proxied, family);
    if (status) return {};
    lastErr = status.error();
    note(family, Level::warn, "Update attempt failed", Attr("subdomain", subdomain), Attr("attempt", attempt),
         Attr("max_attempts", maxAttempts), Attr("error", *lastErr));
    if (attempt == maxAttempts) break;
    if (ctx.waitUntil(deadlineAfter(pause))) return std::unexpected(ctx.err());
  }
  if (lastErr) return failWrapped(failedAfter, *lastErr);
  return fail(failedAfter + ": no attempt was made");
}

}  // namespace zarquel
