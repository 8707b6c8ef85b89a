#include "cloudflare/api.h"
#include "cloudflare/envelope.h"
#include "cloudflare/records.h"
#include "updater/dns_updater.h"

namespace zarquel {

namespace cloudflare {

Result<std::vector<CloudflareDNSRecord>> listDNSRecords(const Context& ctx, const http::Sender& client,
                                                        const CloudflareConfig& account, std::string_view query) {
  // The zone id and the query go into the path exactly as configured.
  std::string path = "/client/v4/zones/" + account.ZoneID + "/dns_records?";
  path.append(query);
  const http::Request request = ZQ_TRY_UNWRAPPED(newAPIRequest(ctx, "GET", Text(path), account.APIToken));
  const std::string body = ZQ_TRY_UNWRAPPED(sendAPIRequest(client, request));
  RecordListResponse answer = ZQ_TRY("parsing response", decodeRecordList(body));
  // Judged before the list: records that came with `success` false count for nothing.
  if (!answer.Success) return std::unexpected(apiError(answer.Errors));
  return std::move(answer.Result);
}

Result<std::vector<CloudflareDNSRecord>> listARecords(const Context& ctx, const http::Sender& client,
                                                      const CloudflareConfig& account, const std::string& name) {
  return listRecordsOfType(ctx, client, account, "A", name);
}

Result<std::vector<CloudflareDNSRecord>> listRecordsOfType(const Context& ctx, const http::Sender& client,
                                                           const CloudflareConfig& account, std::string_view type,
                                                           const std::string& name) {
  return listDNSRecords(ctx, client, account, "type=" + std::string(type) + "&name=" + name);
}

}  // namespace cloudflare

Result<DNSRecordRef> DNSUpdater::getDNSRecord(const Context& ctx, const std::string& subdomain,
                                              const AddressFamily& family) const {
  std::vector<CloudflareDNSRecord> records = ZQ_TRY_UNWRAPPED(
      cloudflare::listRecordsOfType(ctx, httpClient, config.Cloudflare, family.recordType, subdomain));
  if (records.empty()) return fail("no DNS record found for " + subdomain);
  CloudflareDNSRecord& first = records.front();
  return DNSRecordRef{std::move(first.ID), std::move(first.Content)};
}

}  // namespace zarquel
