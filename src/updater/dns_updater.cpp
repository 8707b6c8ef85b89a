#include "updater/dns_updater.h"

#include <malloc.h>

#include <system_error>
#include <thread>

#include "http/client.h"
#include "updater/ticker.h"

namespace zarquel {

namespace {

// Work is followed by a wait, and little of what it built is worth holding
// through it. The thread's connections stay only when its next work is due
// before an idle connection would be given up anyway (1-minute intervals):
// reusing one costs a fraction of a new connection and handshake. Otherwise
// they go, with libcurl's caches; the TLS sessions the servers offered stay,
// so the next connection resumes its session instead of a full handshake.
// Either way the heap pages the pass freed go back to the system instead of
// staying resident while the program waits.
enum class NextWork { soon, later };
void releaseAfterWork(NextWork next) {
  if (next == NextWork::later) http::closeThreadConnections();
  // Not under AddressSanitizer: the heap is then the sanitizer's, so there
  // is nothing to trim, and glibc's idle allocator now and then crashed
  // inside malloc_trim while a notification thread was running.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  malloc_trim(0);
#endif
}

}  // namespace

void DNSUpdater::run(const Context& ctx, const PassObserver& afterPass) {
  // The ticker exists before the initial pass, so the first tick falls due
  // one interval after start however long that pass takes.
  Ticker ticker(Ticker::Clock::now(), std::chrono::minutes(config.CheckInterval));

  PassSummary pass;
  const auto onePass = [&](std::string_view failed) {
    if (auto status = updateDNS(ctx, &pass); !status) logger.error(failed, {{"error", status.error()}});
    if (afterPass) afterPass(pass);
    const auto now = Ticker::Clock::now();
    releaseAfterWork(ticker.deliveryTime(now) - now <= http::kIdleConnectionLimit ? NextWork::soon : NextWork::later);
  };
  onePass("Initial DNS update failed");
  while (waitForTick(ctx, ticker)) onePass("DNS update failed");
}

Status DNSUpdater::updateDNS(const Context& ctx, PassSummary* summary) {
  PassSummary unread;
  PassSummary& pass = summary != nullptr ? *summary : unread;
  pass = {};
  const std::string ip = ZQ_TRY("getting current IP", getCurrentIP(ctx));
  logger.info("Current public IP", {{"ip", ip}});
  pass.ip = ip;

  if (ip == lastIP) {
    logger.debug("IP unchanged, skipping update");
    return {};
  }
  logger.info("IP changed, updating DNS records", {{"old_ip", lastIP}, {"new_ip", ip}});
  pass.recordsVisited = true;

  // A stop does not abandon the pass: every remaining record is still
  // visited, its requests failing at once, so each one's outcome is logged.
  for (const SubdomainConfig& subdomain : config.Cloudflare.Subdomains) {
    if (auto status = updateSubdomain(ctx, subdomain.Name, ip, subdomain.Proxied); !status) {
      logger.error("Failed to update subdomain", {{"subdomain", subdomain.Name}, {"error", status.error()}});
      pass.failed.push_back(subdomain.Name);
    } else {
      logger.info("Successfully updated subdomain", {{"subdomain", subdomain.Name}, {"ip", ip}});
      ++pass.upToDate;
    }
  }
  lastIP = ip;

  if (config.Webhook.Enabled) {
    try {
      // Not awaited: the notification must never delay the loop, and a stop
      // does not wait for it either.
      std::thread([this, newIP = ip] {
        sendWebhook(newIP);
        releaseAfterWork(NextWork::later);
      }).detach();
    } catch (const std::system_error& e) {
      logger.error("Failed to send webhook", {{"error", Error(std::string("starting notification: ") + e.what())}});
    }
  }
  return {};
}

}  // namespace zarquel
