#include "updater/dns_updater.h"

#include <malloc.h>

#include <system_error>
#include <thread>

#include "config/config.h"
#include "http/client.h"
#include "updater/ticker.h"
#include "webhook/webhook.h"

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
  Status ipv4 = updateFamily(ctx, kIPv4, lastIP, pass);
  // After the IPv4 work, whatever it met, and apart from it: nothing of the
  // IPv6 work reaches the A records, lastIP or what the pass returns, and a
  // host without IPv6 sees one warning per pass. The summary stays the
  // IPv4 work's.
  if (keepsAAAARecords(config)) {
    PassSummary ipv6Pass;
    if (Status ipv6 = updateFamily(ctx, kIPv6, lastIPv6, ipv6Pass); !ipv6) {
      note(kIPv6, Level::warn, "DNS update failed", Attr("error", ipv6.error()));
    }
  }
  return ipv4;
}

Status DNSUpdater::updateFamily(const Context& ctx, const AddressFamily& family, std::string& last,
                                PassSummary& pass) {
  const bool v4 = family.version == AddressFamily::Version::v4;
  const std::string ip = ZQ_TRY(family.discoveryStep, v4 ? getCurrentIP(ctx) : getCurrentIPv6(ctx));
  note(family, Level::info, "Current public IP", Attr("ip", ip));
  pass.ip = ip;

  // An IPv6 address comes in its canonical text, so equal texts are equal
  // addresses there; an IPv4 one is compared as the service wrote it.
  if (ip == last) {
    note(family, Level::debug, "IP unchanged, skipping update");
    return {};
  }
  note(family, Level::info, "IP changed, updating DNS records", Attr("old_ip", last), Attr("new_ip", ip));
  pass.recordsVisited = true;

  // A stop does not abandon the pass: every remaining record is still
  // visited, its requests failing at once, so each one's outcome is logged.
  for (const SubdomainConfig& subdomain : config.Cloudflare.Subdomains) {
    if (!v4 && !subdomain.AAAA) continue;
    if (auto status = updateSubdomain(ctx, subdomain.Name, ip, subdomain.Proxied, family); !status) {
      note(family, Level::error, "Failed to update subdomain", Attr("subdomain", subdomain.Name),
           Attr("error", status.error()));
      pass.failed.push_back(subdomain.Name);
    } else {
      note(family, Level::info, "Successfully updated subdomain", Attr("subdomain", subdomain.Name), Attr("ip", ip));
      ++pass.upToDate;
    }
  }
  // Only now, with every record of the family tried.
  last = ip;

  if (config.Webhook.Enabled) {
    try {
      // Not awaited: the notification must never delay the loop, and a stop
      // does not wait for it either.
      std::thread([this, newIP = ip, family] {
        sendWebhook(newIP, family);
        releaseAfterWork(NextWork::later);
      }).detach();
    } catch (const std::system_error& e) {
      note(family, Level::error, "Failed to send webhook",
           Attr("error", Error(std::string("starting notification: ") + e.what())));
    }
  }
  return {};
}

void DNSUpdater::sendWebhook(const std::string& newIP, const AddressFamily& family) const {
  const std::string& url = config.Webhook.URL;
  if (url.empty()) return;
  const auto request = webhook::newNotification(url, family.webhookEvent, newIP);
  if (!request) {
    note(family, Level::error, "Failed to create webhook request", Attr("error", request.error()));
    return;
  }
  const auto status = webhook::post(httpClient, *request);
  if (!status) {
    note(family, Level::error, "Failed to send webhook", Attr("error", status.error()));
    return;
  }
  note(family, Level::info, "Webhook sent", Attr("status", *status));
}

}  // namespace zarquel
