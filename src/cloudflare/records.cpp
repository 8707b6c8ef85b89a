#include "cloudflare/records.h"

#include <cstdint>

#include "base/json_writer.h"
#include "cloudflare/api.h"

namespace zarquel::cloudflare {

namespace {

constexpr std::int64_t kRecordTTL = 300;

// The patch always carries all five values, keys in byte order.
std::string patchBody(const RecordPatch& patch) {
  return json::ObjectWriter()
      .add("content", patch.content)
      .add("name", patch.name)
      .add("proxied", patch.proxied)
      .add("ttl", kRecordTTL)
      .add("type", patch.type)
      .finish();
}

}  // namespace

Result<std::vector<CloudflareDNSRecord>> listDNSRecords(const Context& ctx, const http::Sender& client,
                                                        const CloudflareConfig& account, std::string_view query) {
  // The zone id and the query go into the path exactly as configured.
  std::string path = "/client/v4/zones/" + account.ZoneID + "/dns_records?";
  path.append(query);
  const http::Request request = ZQ_TRY_NO_PREFIX(newAPIRequest(ctx, "GET", Text(path), account.APIToken));
  const std::string body = ZQ_TRY_NO_PREFIX(sendAPIRequest(client, request));
  RecordListResponse answer = ZQ_TRY("parsing response", decodeRecordList(body));
  // Judged before the list: records that came with `success` false count for nothing.
  if (!answer.Success) return std::unexpected(apiError(answer.Errors));
  return std::move(answer.Result);
}

Result<std::vector<CloudflareDNSRecord>> listRecordsOfType(const Context& ctx, const http::Sender& client,
                                                           const CloudflareConfig& account, std::string_view type,
                                                           const std::string& name) {
  return listDNSRecords(ctx, client, account, "type=" + std::string(type) + "&name=" + name);
}

Result<CloudflareDNSRecord> findRecord(const Context& ctx, const http::Sender& client,
                                       const CloudflareConfig& account, std::string_view type,
                                       const std::string& name) {
  std::vector<CloudflareDNSRecord> records = ZQ_TRY_NO_PREFIX(listRecordsOfType(ctx, client, account, type, name));
  if (records.empty()) return fail("no DNS record found for " + name);
  return std::move(records.front());
}

Status patchRecord(const Context& ctx, const http::Sender& client, const CloudflareConfig& account,
                   std::string_view recordID, const RecordPatch& patch) {
  // The record id is the answer's text, and goes into the path as it came.
  Text path("/client/v4/zones/" + account.ZoneID + "/dns_records/");
  path.peer(recordID);
  const http::Request request =
      ZQ_TRY_NO_PREFIX(newAPIRequest(ctx, "PATCH", path, account.APIToken, patchBody(patch)));
  const std::string body = ZQ_TRY_NO_PREFIX(sendAPIRequest(client, request));
  const RecordResponse answer = ZQ_TRY("parsing response", decodeRecord(body));

  // Judged by `success` alone: the status and the returned record are not
  // looked at.
  if (!answer.Success) return std::unexpected(apiError(answer.Errors));
  return {};
}

}  // namespace zarquel::cloudflare
