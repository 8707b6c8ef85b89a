// The zone's DNS records through the API: the GET that lists them, which the
// update's lookup and the configuration check both make, and the PATCH that
// writes one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloudflare/envelope.h"
#include "config/config.h"
#include "http/sender.h"

namespace zarquel::cloudflare {

// The records that `query` selects in the configured zone: a GET of
// "/client/v4/zones/ZONE/dns_records?" + `query`, the zone and the query
// placed as given. Fails as any API request does, with "parsing response: %w"
// for an answer that does not decode, and with "cloudflare API error: [...]"
// when the answer's `success` is not true.
[[nodiscard]] Result<std::vector<CloudflareDNSRecord>> listDNSRecords(const Context& ctx, const http::Sender& client,
                                                                      const CloudflareConfig& account,
                                                                      std::string_view query);

// The records of `type` named `name`, in the order the API lists them:
// "type=" and the type, "&name=" and the name as configured.
[[nodiscard]] Result<std::vector<CloudflareDNSRecord>> listRecordsOfType(const Context& ctx,
                                                                         const http::Sender& client,
                                                                         const CloudflareConfig& account,
                                                                         std::string_view type,
                                                                         const std::string& name);

// The first record of `type` named `name`, the one an update patches. Fails
// as listRecordsOfType does, and with "no DNS record found for NAME" when
// the list is empty.
[[nodiscard]] Result<CloudflareDNSRecord> findRecord(const Context& ctx, const http::Sender& client,
                                                     const CloudflareConfig& account, std::string_view type,
                                                     const std::string& name);

// What a patch writes into a record: all five values, always.
struct RecordPatch {
  std::string_view name;
  std::string_view content;
  bool proxied = false;
  std::string_view type;
};

// A PATCH of "/client/v4/zones/ZONE/dns_records/" + `recordID`, the id (an
// answer's text) placed as it came, carrying `patch` with a TTL of 300.
// Judged by the answer's `success` alone; fails as listDNSRecords does.
[[nodiscard]] Status patchRecord(const Context& ctx, const http::Sender& client, const CloudflareConfig& account,
                                 std::string_view recordID, const RecordPatch& patch);

}  // namespace zarquel::cloudflare
