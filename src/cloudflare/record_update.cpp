#include "base/json_writer.h"
#include "cloudflare/api.h"
#include "cloudflare/envelope.h"
#include "updater/dns_updater.h"

namespace zarquel {

namespace {

constexpr std::int64_t kRecordTTL = 300;

// The patch always carries all five values, keys in byte order.
std::string patchBody(const std::string& subdomain, const std::string& ip, bool proxied) {
  return json::ObjectWriter()
      .add("content", ip)
      .add("name", subdomain)
      .add("proxied", proxied)
      .add("ttl", kRecordTTL)
      .add("type", "A")
      .finish();
}

}  // namespace

Status DNSUpdater::updateSubdomainAttempt(const Context& ctx, const std::string& subdomain, const std::string& ip,
                                          bool proxied) const {
  const auto attempt = [&]() -> Status {
    const DNSRecordRef record = ZQ_TRY("getting DNS record", getDNSRecord(ctx, subdomain));

    // Byte for byte: any difference at all, even white space, means a patch.
    if (record.currentIP == ip) {
      logger.debug("DNS record already up to date", {{"subdomain", subdomain}, {"ip", ip}});
      return {};
    }

    const std::string path = "/client/v4/zones/" + config.Cloudflare.ZoneID + "/dns_records/" + record.recordID;
    const http::Request request = ZQ_TRY_UNWRAPPED(
        cloudflare::newAPIRequest(ctx, "PATCH", path, config.Cloudflare.APIToken, patchBody(subdomain, ip, proxied)));
    const std::string body = ZQ_TRY_UNWRAPPED(cloudflare::sendAPIRequest(httpClient, request));
    const RecordResponse answer = ZQ_TRY("parsing response", decodeRecord(body));

    // Judged by `success` alone: the status and the returned record are not
    // looked at.
    if (!answer.Success) return fail("cloudflare API error: " + formatErrorList(answer.Errors));
    return {};
  };
  // Every text of an attempt that came from an answer (the error list, a
  // decode error, a record id in a URL) meets the log through here, and an
  // answer may echo the token.
  Status done = attempt();
  if (!done) return std::unexpected(cloudflare::hideToken(done.error(), config.Cloudflare.APIToken));
  return done;
}

}  // namespace zarquel
