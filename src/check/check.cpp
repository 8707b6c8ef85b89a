/*
 * Goes through what an update pass would look at and reports it as findings, each holding a failed
 * flag, a line for people and a JSON object. checkConfiguration() determines the current address
 * first, because each record lookup compares against it, and a failed address is passed along
 * instead of stopping the run. The findings of that run go through one callback, which remembers
 * whether any failed and so decides the return value. Text from API answers is masked by Hider
 * before it is reported.
 */
#include "check/check.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/text.h"
#include "cloudflare/api.h"
#include "cloudflare/records.h"
#include "http/client.h"
#include "logging/logger.h"
#include "updater/dns_updater.h"

namespace zarquel::check {

namespace {

// `text` for a terminal: control bytes written as \xNN, so that text from a
// configuration or an answer can neither break a finding's line nor drive
// the terminal.
std::string printable(std::string_view text) {
  // A line feed, 0x0A, comes out as \x0a. Bytes from 0x80 up pass unchanged, which keeps UTF-8
  // text readable.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would pass the
    // test below 0x20 and give a wrong index into kHex.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out.append("\\x").push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Builds a finding's JSON object; members are added in byte order of their
// keys, as every JSON object the program writes.
class Object {
 public:
  // "check" is written first, so the keys added later must sort after it. Nothing here reorders
  // them; the calls at each use have to be in order.
  explicit Object(std::string_view check) { writer_.add("check", check); }
  Object& add(std::string_view key, std::string_view value) {
    writer_.add(key, value);
    return *this;
  }
  Object& add(std::string_view key, std::int64_t value) {
    writer_.add(key, value);
    return *this;
  }
  [[nodiscard]] std::string finish() { return writer_.finish(); }

 private:
  json::ObjectWriter writer_;
};

// Everything a record check reads from the API, and every error that may
// quote an answer, passes through here on its way out: an answer may echo
// the token.
class Hider {
 public:
  explicit Hider(std::string_view token) : token_(token) {}
  // A plain string has no marks of origin, so the token is replaced wherever it occurs. An empty
  // token changes nothing, since replaceAll() refuses an empty search text.
  [[nodiscard]] std::string text(std::string text) const {
    replaceAll(text, token_, "***");
    return text;
  }
  [[nodiscard]] std::string error(const Error& error) const { return cloudflare::hideToken(error, token_).message(); }

 private:
  // Only a view: the string holding the token must outlive the Hider.
  std::string_view token_;
};

// The cases are tried in order: an error, an address, a blank 200, any other status. The failed
// flag stays false even for an error, because one service failing does not settle the matter;
// addressFinding() judges the overall result.
Finding serviceFinding(const ServiceAnswer& answer) {
  const std::string service(answer.service);
  Object json("service");
  std::string text = "service " + service + ": ";
  if (answer.error) {
    text += "failed: " + answer.error->message();
    json.add("error", answer.error->message()).add("result", "failed").add("service", service);
  } else if (!answer.address.empty()) {
    // Only the terminal line needs printable(). The JSON member gets the raw text, which the
    // writer escapes itself.
    text += "answered " + printable(answer.address);
    json.add("ip", answer.address).add("result", "answered").add("service", service);
  } else if (answer.status == 200) {
    text += "status 200 with a blank answer, no address";
    json.add("result", "blank").add("service", service).add("status", std::int64_t{200});
  } else {
    text += "status " + std::to_string(answer.status) + ", no address";
    json.add("result", "status").add("service", service).add("status", std::int64_t{answer.status});
  }
  return {false, std::move(text), json.finish()};
}

Finding addressFinding(const Result<std::string>& address) {
  if (!address) {
    // message() returns a new string by value, and binding it to a const reference keeps it alive
    // to the end of the block.
    const std::string& message = address.error().message();
    return {true, "address: " + message, Object("address").add("error", message).add("result", "failed").finish()};
  }
  return {false, "address: " + printable(*address),
          Object("address").add("ip", *address).add("result", "found").finish()};
}

// The pass's own lookup of `name` and what a pass would do with what it
// finds. Returns whether the zone answered it (with records or without), so
// that the rest of the zone under that name is worth listing.
bool lookupAsAPass(const Context& ctx, const http::Sender& client, const Config& config, const std::string& name,
                   const Result<std::string>& address, const Hider& hide, const FindingSink& report) {
  const std::string shownName = printable(name);
  const Result<std::vector<CloudflareDNSRecord>> found =
      cloudflare::listARecords(ctx, client, config.Cloudflare, name);
  if (!found) {
    const std::string error = hide.error(found.error());
    report({true, "record " + shownName + ": lookup failed: " + error,
            Object("record").add("error", error).add("name", name).add("result", "failed").finish()});
    return false;
  }
  // A missing record counts as failed, yet the function returns true: the zone did answer, and
  // otherTypes() may then turn up the CNAME that explains the gap.
  if (found->empty()) {
    report({true, "record " + shownName + ": no A record of that name",
            Object("record").add("name", name).add("result", "missing").finish()});
    return true;
  }
  const CloudflareDNSRecord& first = found->front();
  // The masked copies are for output only. The comparison with the current address reads
  // first.Content as it came.
  const std::string id = hide.text(first.ID);
  const std::string content = hide.text(first.Content);
  const std::string text = "record " + shownName + ": holds " + printable(content);
  // Without an address there is nothing to compare, so only the content is reported. The finding
  // is not marked failed, as addressFinding() has already counted that failure.
  if (!address) {
    report({false, text,
            Object("record").add("content", content).add("id", id).add("name", name).add("result", "found").finish()});
  } else if (first.Content == *address) {
    report({false, text + ", already up to date",
            Object("record")
                .add("content", content)
                .add("id", id)
                .add("name", name)
                .add("result", "up to date")
                .finish()});
  } else {
    // A record that is out of date does not fail the check, since a pass would correct it.
    report({false, text + ", a pass would patch it to " + printable(*address),
            Object("record")
                .add("content", content)
                .add("id", id)
                .add("ip", *address)
                .add("name", name)
                .add("result", "would patch")
                .finish()});
  }
  // This finding comes on top of the one above. Three matches give "3 A records of that name",
  // with the id of the first.
  if (found->size() > 1) {
    report({false,
            "record " + shownName + ": " + counted(found->size(), "A record", "A records") +
                " of that name; a pass patches only the first (" + printable(id) + ")",
            Object("record")
                .add("count", static_cast<std::int64_t>(found->size()))
                .add("id", id)
                .add("name", name)
                .add("result", "duplicates")
                .finish()});
  }
  return true;
}

// The records of `name` of other types than A, which the pass's lookup does
// not see: a CNAME there is why an A record of the name cannot exist.
void otherTypes(const Context& ctx, const http::Sender& client, const Config& config, const std::string& name,
                const Hider& hide, const FindingSink& report) {
  const std::string shownName = printable(name);
  // The filter names no type, so the A records come back as well and the loop has to skip them.
  const Result<std::vector<CloudflareDNSRecord>> all =
      cloudflare::listDNSRecords(ctx, client, config.Cloudflare, "name=" + name);
  // This fails the check even though the A record lookup before it succeeded.
  if (!all) {
    const std::string error = hide.error(all.error());
    report({true, "record " + shownName + ": listing every record of that name failed: " + error,
            Object("record").add("error", error).add("name", name).add("result", "list failed").finish()});
    return;
  }
  for (const CloudflareDNSRecord& record : *all) {
    if (record.Type == "A") continue;
    const std::string type = hide.text(record.Type);
    std::string text = "record " + shownName + ": another record of that name, of type " + printable(type);
    if (record.Type == "CNAME") text += "; a CNAME leaves no room for an A record";
    report({false, std::move(text),
            Object("record").add("name", name).add("result", "other type").add("type", type).finish()});
  }
}

// No outcome here fails the check, not even a URL from which no request can be built. The order
// matters: the URL is examined only once the webhook is known to be enabled and the URL not empty.
Finding webhookFinding(const WebhookConfig& webhook) {
  if (!webhook.Enabled) {
    return {false, "webhook: off", Object("webhook").add("result", "off").finish()};
  }
  if (webhook.URL.empty()) {
    return {false, "webhook: enabled without a url, a change posts nothing",
            Object("webhook").add("result", "no url").finish()};
  }
  // Both the line and the JSON show this redacted form; the full URL goes only to newRequest().
  const std::string url = http::redactURL(webhook.URL);
  // Built as the notification builds it, and never sent.
  if (const auto request = http::newRequest("POST", webhook.URL); !request) {
    const std::string& error = request.error().message();
    return {false, "webhook: a change could not post to " + printable(url) + ": " + error,
            Object("webhook").add("error", error).add("result", "unusable").add("url", url).finish()};
  }
  return {false, "webhook: a change would post to " + printable(url),
          Object("webhook").add("result", "would post").add("url", url).finish()};
}

}  // namespace

// Takes a configuration that is already loaded, so the finding is never a failure. In byte order
// "records" precedes "result", because 'c' sorts before 's' at the third letter.
Finding configLoaded(const std::string& path, const Config& config) {
  const auto records = static_cast<std::int64_t>(config.Cloudflare.Subdomains.size());
  return {false,
          "config " + printable(path) + ": loaded, zone " + printable(config.Cloudflare.ZoneID) + ", " +
              counted(config.Cloudflare.Subdomains.size(), "record", "records"),
          Object("config")
              .add("path", path)
              .add("records", records)
              .add("result", "loaded")
              .add("zone", config.Cloudflare.ZoneID)
              .finish()};
}

bool checkConfiguration(const Context& ctx, const Config& config, const http::Sender& client,
                        const FindingSink& report) {
  // The findings are the output; the pass's own records go nowhere, and
  // never to the log file.
  const Logger quiet(Level::error, -1, -1);
  // Using the updater itself means the address is found by the same code as in a pass.
  const DNSUpdater updater{config, quiet, client, {}};
  const Hider hide(config.Cloudflare.APIToken);
  bool failed = false;
  // The flag only ever goes from false to true, so a later good finding cannot clear an earlier
  // failure. The record checks receive this callback in place of `report`, so their failures count
  // too.
  const auto note = [&](const Finding& finding) {
    failed = failed || finding.failed;
    report(finding);
  };

  const Result<std::string> address =
      updater.getCurrentIP(ctx, [&](const ServiceAnswer& answer) { note(serviceFinding(answer)); });
  // The single service answers were noted through the callback above; this adds the overall
  // result, which is what can fail the address step.
  note(addressFinding(address));

  for (const SubdomainConfig& subdomain : config.Cloudflare.Subdomains) {
    // When the lookup itself failed, the second listing is skipped, so one failed lookup is not
    // followed by another request for the same name.
    if (lookupAsAPass(ctx, client, config, subdomain.Name, address, hide, note)) {
      otherTypes(ctx, client, config, subdomain.Name, hide, note);
    }
  }
  note(webhookFinding(config.Webhook));
  // With no subdomains configured, the address alone decides the result, as the service and
  // webhook findings never fail.
  return !failed;
}

}  // namespace zarquel::check
