// The updater: the periodic loop, the update pass and everything a pass does
// (address discovery, per-record retries, and the Cloudflare requests and
// change notification, which it makes through cloudflare/ and webhook/ and
// logs) are operations of the one DNSUpdater of the process.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "http/message.h"
#include "http/sender.h"
#include "logging/logger.h"

namespace zarquel {

// What one pass found, for the service manager's status line.
struct PassSummary {
  std::string ip;               // empty when the address could not be found
  bool recordsVisited = false;  // the address had changed, so every record was visited
  std::size_t upToDate = 0;
  std::vector<std::string> failed;  // names, in file order
};

using PassObserver = std::function<void(const PassSummary&)>;

// How one echo service answered, for a caller that shows each: the address,
// the error that kept it from answering, or the status of an answer that
// held no address (200 with a blank body, or any other status).
struct ServiceAnswer {
  std::string_view service;
  std::optional<Error> error;  // no request, no response, or a failed read
  long status = 0;             // when an answer came
  std::string_view address;    // the trimmed answer; empty when it held none
};

using ServiceObserver = std::function<void(const ServiceAnswer&)>;

// What sets a pass's IPv6 work apart from its IPv4 work; everything else
// they do alike. The IPv4 work's records carry no "type", and its answers
// are taken as their text and compared byte for byte. The IPv6 work's
// records each end with "type":"AAAA", and its addresses are read and
// compared as addresses.
struct AddressFamily {
  enum class Version { v4, v6 };
  Version version;
  std::string_view recordType;     // the lookup's type= and the patch's "type"
  std::string_view discoveryStep;  // the prefix of a failed discovery
  std::string_view allFailed;      // ... and of the last service's failure
  std::string_view webhookEvent;
  http::Addresses addresses;       // of a direct connection to an echo service
};

inline constexpr AddressFamily kIPv4{AddressFamily::Version::v4, "A", "getting current IP", "all IP services failed",
                                     "ip_changed", http::Addresses::any};
inline constexpr AddressFamily kIPv6{AddressFamily::Version::v6, "AAAA", "getting current IPv6",
                                     "all IPv6 services failed", "ipv6_changed", http::Addresses::ipv6Only};

// Created as DNSUpdater{config, logger, httpClient}; lastIP and lastIPv6
// start empty.
struct DNSUpdater {
  // Runs one pass at once and then one per tick until `ctx` is cancelled,
  // handing each pass's summary to `afterPass` when one is given.
  void run(const Context& ctx, const PassObserver& afterPass = {});

  // One update pass: the IPv4 work, then, when an entry keeps an AAAA
  // record, the IPv6 work. Fails only when the public IPv4 address could
  // not be found; the IPv6 work's failures are logged and never fail it.
  [[nodiscard]] Status updateDNS(const Context& ctx, PassSummary* summary = nullptr);

  // One family's work of a pass: find the address, and when it is not
  // `last`, bring every record of the family up to date, then record it in
  // `last` and announce it. Fails only when the address could not be found.
  [[nodiscard]] Status updateFamily(const Context& ctx, const AddressFamily& family, std::string& last,
                                    PassSummary& pass);

  // Asks the echo services in turn; the first usable answer wins. Each
  // service asked is handed to `observe` when one is given.
  [[nodiscard]] Result<std::string> getCurrentIP(const Context& ctx, const ServiceObserver& observe = {}) const;
  // The same for the IPv6 address, from ipv6.services; an answer that is
  // not a global unicast IPv6 address fails its service.
  [[nodiscard]] Result<std::string> getCurrentIPv6(const Context& ctx, const ServiceObserver& observe = {}) const;

  // Runs up to retry.max_attempts attempts for one record.
  [[nodiscard]] Status updateSubdomain(const Context& ctx, const std::string& subdomain, const std::string& ip,
                                       bool proxied, const AddressFamily& family = kIPv4) const;

  // One attempt: look the record up, and patch it unless it holds `ip`.
  [[nodiscard]] Status updateSubdomainAttempt(const Context& ctx, const std::string& subdomain,
                                              const std::string& ip, bool proxied,
                                              const AddressFamily& family = kIPv4) const;

  // Posts the change notification when a URL is set; reports its outcome
  // in the log only.
  void sendWebhook(const std::string& newIP, const AddressFamily& family = kIPv4) const;

  // Logs a record of `family`'s work: the IPv6 work's end with "type":"AAAA".
  template <typename... Attributes>
  void note(const AddressFamily& family, Level level, std::string_view message, const Attributes&... attrs) const {
    if (family.version == AddressFamily::Version::v4) {
      logger.log(level, message, {Attr(attrs)...});
    } else {
      logger.log(level, message, {Attr(attrs)..., Attr("type", family.recordType)});
    }
  }

  const Config& config;
  const Logger& logger;
  const http::Sender& httpClient;  // the shared http::Client; a scripted peer in tests
  std::string lastIP;
  std::string lastIPv6 = {};  // kept apart: the two change on their own
};

}  // namespace zarquel
