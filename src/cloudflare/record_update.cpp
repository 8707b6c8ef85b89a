#include "base/json_writer.h"
#include "cloudflare/api.h"
#include "cloudflare/envelope.h"
#include "updater/dns_updater.h"
#include "updater/ipv6_address.h"

namespace zarquel {

namespace {

constexpr std::int64_t kRecordTTL = 300;

// The patch always carries all five values, keys in byte order.
std::string patchBody(const std::string& subdomain, const std::string& ip, bool proxied, std::string_view type) {
  return json::ObjectWriter()
      .add("content", ip)
      .add("name", subdomain)
      .add("proxied", proxied)
      .add("ttl", kRecordTTL)
      .add("type", type)
      .finish();
}

// Whether the record already holds the address. An A record's content is
// compared byte for byte: any difference at all, even white space, means a
// patch. An AAAA record's is read as an address: the API may write it in
// another form than the canonical one the address comes in.
bool holds(const AddressFamily& family, const std::string& content, const std::string& ip) {
  if (family.version == AddressFamily::Version::v4) return content == ip;
  return sameIPv6Address(content, ip);
}

}  // namespace

Status DNSUpdater::updateSubdomainAttempt(const Context& ctx, const std::string& subdomain, const std::string& ip,
                                          bool proxied, const AddressFamily& family) const {
  const auto attempt = [&]() -> Status {
    const DNSRecordRef record = ZQ_TRY("getting DNS record", getDNSRecord(ctx, subdomain, family));

    if (holds(family, record.currentIP, ip)) {
      note(family, Level::debug, "DNS record already up to date", Attr("subdomain", subdomain), Attr("ip", ip));
      return {};
    }

    // The record id is the answer's text, and goes into the path as it came.
    Text path("/client/v4/zones/" + config.Cloudflare.ZoneID + "/dns_records/");
    path.peer(record.recordID);
    const http::Request request = ZQ_TRY_UNWRAPPED(
        cloudflare::newAPIRequest(ctx, "PATCH", path, config.Cloudflare.APIToken, patchBody(subdomain, ip, proxied, family.recordType)));
    const std::string body = ZQ_TRY_UNWRAPPED(cloudflare::sendAPIRequest(httpClient, request));
    const RecordResponse answer = ZQ_TRY("parsing response", decodeRecord(body));

    // Judged by `success` alone: the status and the returned record are not
    // looked at.
    if (!answer.Success) return std::unexpected(cloudflare::apiError(answer.Errors));
    return {};
  };
  // Every text of an attempt that came from an answer (the error list, the
  // bytes a decode error quotes, a record id in a URL) meets the log through
  // here, kept apart in the error, and an answer may echo the token: it is
  // hidden inside those texts alone.
  Status done = attempt();
  if (!done) return std::unexpected(done.error().hiding(config.Cloudflare.APIToken));
  return done;
}

}  // namespace zarquel
