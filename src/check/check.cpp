#include "check/check.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/escape.h"
#include "base/strings.h"
#include "cloudflare/api.h"
#include "cloudflare/records.h"
#include "http/url.h"
#include "logging/logger.h"
#include "updater/dns_updater.h"
#include "updater/ipv6_address.h"

namespace zarquel::check {

namespace {

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// A finding's JSON object, begun; members follow in byte order of their
// keys, as in every JSON object the program writes.
json::ObjectWriter object(std::string_view check) {
  json::ObjectWriter writer(json::Escaping::findings);
  writer.add("check", check);
  return writer;
}

// Everything a record check reads from the API, and every error that may
// quote an answer, passes through here on its way out: an answer may echo
// the token.
class TokenHider {
 public:
  explicit TokenHider(std::string_view token) : token_(token) {}
  // A field of an answer, all of it the API's text.
  [[nodiscard]] std::string text(std::string_view text) const { return error(Error(Text::fromPeer(text))); }
  [[nodiscard]] std::string error(const Error& error) const { return error.hiding(token_).message(); }

 private:
  // Only a view: the string holding the token must outlive the Hider.
  std::string_view token_;
};

// The check's name and the words a person reads for each family's findings.
struct FamilyWords {
  std::string_view service;  // "service", "ipv6 service"
  std::string_view address;
  std::string_view shownService;  // "service", "IPv6 service"
  std::string_view shownAddress;
};

FamilyWords wordsFor(const AddressFamily& family) {
  if (family.version == AddressFamily::Version::v4) return {"service", "address", "service", "address"};
  return {"ipv6 service", "ipv6 address", "IPv6 service", "IPv6 address"};
}

Finding serviceFinding(const ServiceAnswer& answer, const AddressFamily& family = kIPv4) {
  const FamilyWords words = wordsFor(family);
  const std::string service(answer.service);
  json::ObjectWriter out = object(words.service);
  std::string text = std::string(words.shownService) + " " + service + ": ";
  if (answer.error) {
    text += "failed: " + escapedForTerminal(answer.error->message());
    out.add("error", answer.error->message()).add("result", "failed").add("service", service);
  } else if (!answer.address.empty()) {
    text += "answered " + escapedForTerminal(answer.address);
    out.add("ip", answer.address).add("result", "answered").add("service", service);
  } else if (answer.status == 200) {
    text += "status 200 with a blank answer, no address";
    out.add("result", "blank").add("service", service).add("status", std::int64_t{200});
  } else {
    text += "status " + std::to_string(answer.status) + ", no address";
    out.add("result", "status").add("service", service).add("status", std::int64_t{answer.status});
  }
  return {false, std::move(text), out.finish()};
}

Finding addressFinding(const Result<std::string>& address, const AddressFamily& family = kIPv4) {
  const FamilyWords words = wordsFor(family);
  const std::string shown = std::string(words.shownAddress) + ": ";
  if (!address) {
    const std::string& message = address.error().message();
    return {true, shown + escapedForTerminal(message), object(words.address).add("error", message).add("result", "failed").finish()};
  }
  return {false, shown + escapedForTerminal(*address),
          object(words.address).add("ip", *address).add("result", "found").finish()};
}

// The pass's own lookup of `name` and what a pass would do with what it
// finds. Returns whether the zone answered it (with records or without), so
// that the rest of the zone under that name is worth listing.
// An AAAA record's findings name the type after the name, and their JSON
// objects end with "type":"AAAA"; an A record's read as they always have.
bool lookupAsAPass(const Context& ctx, const http::Sender& client, const Config& config, const std::string& name,
                   const Result<std::string>& address, const TokenHider& hide, const FindingSink& reported,
                   const AddressFamily& family = kIPv4) {
  const bool v4 = family.version == AddressFamily::Version::v4;
  const std::string type(family.recordType);
  const std::string_view jsonName = shownSetting(config, name);
  const std::string shownName = escapedForTerminal(jsonName) + (v4 ? "" : " (" + type + ")");
  const FindingSink tagged = [&](const Finding& finding) {
    if (v4) return reported(finding);
    Finding typed = finding;
    typed.json.insert(typed.json.size() - 1, R"(,"type":")" + type + "\"");
    reported(typed);
  };
  const FindingSink& report = tagged;
  const Result<std::vector<CloudflareDNSRecord>> found =
      cloudflare::listRecordsOfType(ctx, client, config.Cloudflare, family.recordType, name);
  if (!found) {
    const std::string error = hide.error(found.error());
    report({true, "record " + shownName + ": lookup failed: " + escapedForTerminal(error),
            object("record").add("error", error).add("name", jsonName).add("result", "failed").finish()});
    return false;
  }
  if (found->empty()) {
    report({true, "record " + shownName + ": no " + type + " record of that name",
            object("record").add("name", jsonName).add("result", "missing").finish()});
    return true;
  }
  const CloudflareDNSRecord& first = found->front();
  const std::string id = hide.text(first.ID);
  const std::string content = hide.text(first.Content);
  const std::string text = "record " + shownName + ": holds " + escapedForTerminal(content);
  if (!address) {
    report({false, text,
            object("record").add("content", content).add("id", id).add("name", jsonName).add("result", "found").finish()});
  } else if (v4 ? first.Content == *address : sameIPv6Address(first.Content, *address)) {
    report({false, text + ", already up to date",
            object("record")
                .add("content", content)
                .add("id", id)
                .add("name", jsonName)
                .add("result", "up to date")
                .finish()});
  } else {
    report({false, text + ", a pass would patch it to " + escapedForTerminal(*address),
            object("record")
                .add("content", content)
                .add("id", id)
                .add("ip", *address)
                .add("name", jsonName)
                .add("result", "would patch")
                .finish()});
  }
  if (found->size() > 1) {
    report({false,
            "record " + shownName + ": " + counted(found->size(), type + " record", type + " records") +
                " of that name; a pass patches only the first (" + escapedForTerminal(id) + ")",
            object("record")
                .add("count", static_cast<std::int64_t>(found->size()))
                .add("id", id)
                .add("name", jsonName)
                .add("result", "duplicates")
                .finish()});
  }
  return true;
}

// The records of `name` of other types than A, which the pass's lookup does
// not see: a CNAME there is why an A record of the name cannot exist.
void otherTypes(const Context& ctx, const http::Sender& client, const Config& config, const std::string& name,
                const TokenHider& hide, const FindingSink& report, bool withAAAA = false) {
  const std::string_view jsonName = shownSetting(config, name);
  const std::string shownName = escapedForTerminal(jsonName);
  const Result<std::vector<CloudflareDNSRecord>> all =
      cloudflare::listDNSRecords(ctx, client, config.Cloudflare, "name=" + name);
  if (!all) {
    const std::string error = hide.error(all.error());
    report({true, "record " + shownName + ": listing every record of that name failed: " + escapedForTerminal(error),
            object("record").add("error", error).add("name", jsonName).add("result", "list failed").finish()});
    return;
  }
  for (const CloudflareDNSRecord& record : *all) {
    if (record.Type == "A" || (withAAAA && record.Type == "AAAA")) continue;
    const std::string type = hide.text(record.Type);
    std::string text = "record " + shownName + ": another record of that name, of type " + escapedForTerminal(type);
    if (record.Type == "CNAME") text += withAAAA ? "; a CNAME leaves no room for an A or AAAA record"
                                                 : "; a CNAME leaves no room for an A record";
    report({false, std::move(text),
            object("record").add("name", jsonName).add("result", "other type").add("type", type).finish()});
  }
}

Finding webhookFinding(const Config& config) {
  const WebhookConfig& webhook = config.Webhook;
  if (!webhook.Enabled) {
    return {false, "webhook: off", object("webhook").add("result", "off").finish()};
  }
  if (webhook.URL.empty()) {
    return {false, "webhook: enabled without a url, a change posts nothing",
            object("webhook").add("result", "no url").finish()};
  }
  const std::string url = http::redactURL(shownSetting(config, webhook.URL));
  // Built as the notification builds it, and never sent. A URL that can
  // never be posted fails the check: every change would lose its notice.
  // A URL that is the token's text is quoted by the error as a text to hide.
  const Text target = webhook.URL == config.Cloudflare.APIToken ? Text::fromPeer(webhook.URL) : Text(webhook.URL);
  const auto request = http::newRequest("POST", target);
  if (const Result<http::Endpoint> reachable = request ? http::endpointOf(request->url) : std::unexpected(request.error());
      !reachable) {
    const std::string error = TokenHider(config.Cloudflare.APIToken).error(reachable.error());
    return {true, "webhook: a change could not post to " + escapedForTerminal(url) + ": " + escapedForTerminal(error),
            object("webhook").add("error", error).add("result", "unusable").add("url", url).finish()};
  }
  return {false, "webhook: a change would post to " + escapedForTerminal(url),
          object("webhook").add("result", "would post").add("url", url).finish()};
}

// The IPv6 half, after the IPv4 one as in a pass: the IPv6 services, then
// the AAAA record of every entry that keeps one. Its failures count as the
// IPv4 ones do: the check is of what the configuration asks for.
void checkAAAARecords(const Context& ctx, const Config& config, const DNSUpdater& updater,
                      const http::Sender& client, const TokenHider& hide, const FindingSink& note) {
  const Result<std::string> address = updater.getCurrentIPv6(
      ctx, [&](const ServiceAnswer& answer) { note(serviceFinding(answer, kIPv6)); });
  note(addressFinding(address, kIPv6));
  for (const SubdomainConfig& subdomain : config.Cloudflare.Subdomains) {
    if (subdomain.AAAA) (void)lookupAsAPass(ctx, client, config, subdomain.Name, address, hide, note, kIPv6);
  }
}

}  // namespace

Finding configLoaded(const std::string& path, const Config& config) {
  const auto records = static_cast<std::int64_t>(config.Cloudflare.Subdomains.size());
  return {false,
          "config " + escapedForTerminal(path) + ": loaded, zone " +
              escapedForTerminal(shownSetting(config, config.Cloudflare.ZoneID)) + ", " +
              counted(config.Cloudflare.Subdomains.size(), "record", "records"),
          object("config")
              .add("path", path)
              .add("records", records)
              .add("result", "loaded")
              .add("zone", shownSetting(config, config.Cloudflare.ZoneID))
              .finish()};
}

bool checkConfiguration(const Context& ctx, const Config& config, const http::Sender& client,
                        const FindingSink& report) {
  // The findings are the output; the pass's own records go nowhere, and
  // never to the log file.
  const Logger quiet(Level::error, -1, -1);
  const DNSUpdater updater{config, quiet, client, {}};
  const TokenHider hide(config.Cloudflare.APIToken);
  bool failed = false;
  const auto note = [&](const Finding& finding) {
    failed = failed || finding.failed;
    report(finding);
  };

  const Result<std::string> address =
      updater.getCurrentIP(ctx, [&](const ServiceAnswer& answer) { note(serviceFinding(answer)); });
  note(addressFinding(address));

  for (const SubdomainConfig& subdomain : config.Cloudflare.Subdomains) {
    if (lookupAsAPass(ctx, client, config, subdomain.Name, address, hide, note)) {
      otherTypes(ctx, client, config, subdomain.Name, hide, note, subdomain.AAAA);
    }
  }
  if (keepsAAAARecords(config)) checkAAAARecords(ctx, config, updater, client, hide, note);
  note(webhookFinding(config));
  return !failed;
}

}  // namespace zarquel::check
