// One record's update: the attempts the retry settings allow, each a lookup
// and, unless the record already holds the address, a patch.
#include <chrono>
#include <cstdint>
#include <optional>

#include "cloudflare/api.h"
#include "cloudflare/records.h"
#include "updater/dns_updater.h"
#include "updater/ipv6_address.h"
#include "updater/retry.h"

namespace zarquel {

namespace {

// Whether the record already holds the address. An A record's content is
// compared byte for byte: any difference at all, even white space, means a
// patch. An AAAA record's is read as an address: the API may write it in
// another form than the canonical one the address comes in.
bool holds(const AddressFamily& family, const std::string& content, const std::string& ip) {
  if (family.version == AddressFamily::Version::v4) return content == ip;
  return sameIPv6Address(content, ip);
}

}  // namespace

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

Status DNSUpdater::updateSubdomainAttempt(const Context& ctx, const std::string& subdomain, const std::string& ip,
                                          bool proxied, const AddressFamily& family) const {
  const CloudflareConfig& account = config.Cloudflare;
  const auto attempt = [&]() -> Status {
    const CloudflareDNSRecord record = ZQ_TRY(
        "getting DNS record", cloudflare::findRecord(ctx, httpClient, account, family.recordType, subdomain));

    if (holds(family, record.Content, ip)) {
      note(family, Level::debug, "DNS record already up to date", Attr("subdomain", subdomain), Attr("ip", ip));
      return {};
    }
    return cloudflare::patchRecord(ctx, httpClient, account, record.ID, {subdomain, ip, proxied, family.recordType});
  };
  // Every text of an attempt that came from an answer (the error list, the
  // bytes a decode error quotes, a record id in a URL) meets the log through
  // here, kept apart in the error, and an answer may echo the token: it is
  // hidden inside those texts alone.
  Status done = attempt();
  if (!done) return std::unexpected(done.error().hiding(account.APIToken));
  return done;
}

}  // namespace zarquel
