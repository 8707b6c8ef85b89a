// The updater: the periodic loop, the update pass and everything a pass does
// (address discovery, per-record retries, the Cloudflare requests and the
// change notification) are operations of the one DNSUpdater of the process.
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
#include "http/sender.h"
#include "logging/logger.h"

namespace zarquel {

struct DNSRecordRef {
  std::string recordID;
  std::string currentIP;
};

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

// Created as DNSUpdater{config, logger, httpClient}; lastIP starts empty.
struct DNSUpdater {
  // Runs one pass at once and then one per tick until `ctx` is cancelled,
  // handing each pass's summary to `afterPass` when one is given.
  void run(const Context& ctx, const PassObserver& afterPass = {});

  // One update pass. Fails only when the public address could not be found.
  [[nodiscard]] Status updateDNS(const Context& ctx, PassSummary* summary = nullptr);

  // Asks the echo services in turn; the first usable answer wins. Each
  // service asked is handed to `observe` when one is given.
  [[nodiscard]] Result<std::string> getCurrentIP(const Context& ctx, const ServiceObserver& observe = {}) const;

  // Runs up to retry.max_attempts attempts for one record.
  [[nodiscard]] Status updateSubdomain(const Context& ctx, const std::string& subdomain,
                                       const std::string& ip, bool proxied) const;

  // One attempt: look the record up, and patch it unless it holds `ip`.
  [[nodiscard]] Status updateSubdomainAttempt(const Context& ctx, const std::string& subdomain,
                                              const std::string& ip, bool proxied) const;

  // The id and content of the first A record named `subdomain`.
  [[nodiscard]] Result<DNSRecordRef> getDNSRecord(const Context& ctx, const std::string& subdomain) const;

  // Posts the change notification; reports its outcome in the log only.
  void sendWebhook(const std::string& newIP) const;

  const Config& config;
  const Logger& logger;
  const http::Sender& httpClient;  // the shared http::Client; a scripted peer in tests
  std::string lastIP;
};

}  // namespace zarquel
