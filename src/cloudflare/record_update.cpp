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
  const std::string& token = config.Cloudflare.APIToken;
  const auto answer = decodeRecord(body);
  if (!answer) return failWrapped("parsing response", cloudflare::hideToken(answer.error(), token));

  // Judged by `success` alone: the status and the returned record are not
  // looked at.
  if (!answer->Success) return std::unexpected(cloudflare::apiError(answer->Errors, token));
  return {};
}

}  // namespace zarquel
