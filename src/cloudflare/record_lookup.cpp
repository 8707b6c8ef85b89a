#include "cloudflare/api.h"
#include "cloudflare/envelope.h"
#include "updater/dns_updater.h"

namespace zarquel {

Result<DNSRecordRef> DNSUpdater::getDNSRecord(const Context& ctx, const std::string& subdomain) const {
  // The zone id and the name go into the path exactly as configured.
  const std::string path =
      "/client/v4/zones/" + config.Cloudflare.ZoneID + "/dns_records?type=A&name=" + subdomain;
  const http::Request request =
      ZQ_TRY_UNWRAPPED(cloudflare::newAPIRequest(ctx, "GET", Text(path), config.Cloudflare.APIToken));
  const std::string body = ZQ_TRY_UNWRAPPED(cloudflare::sendAPIRequest(httpClient, request));
  RecordListResponse answer = ZQ_TRY("parsing response", decodeRecordList(body));

  if (!answer.Success) return std::unexpected(cloudflare::apiError(answer.Errors));
  if (answer.Result.empty()) return fail("no DNS record found for " + subdomain);
  CloudflareDNSRecord& first = answer.Result.front();
  return DNSRecordRef{std::move(first.ID), std::move(first.Content)};
}

}  // namespace zarquel
