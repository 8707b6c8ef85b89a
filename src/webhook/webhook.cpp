#include <chrono>

#include "base/json_writer.h"
#include "base/time_text.h"
#include "updater/dns_updater.h"

namespace zarquel {

void DNSUpdater::sendWebhook(const std::string& newIP) const {
  const std::string& url = config.Webhook.URL;
  if (url.empty()) return;

  std::string body = json::ObjectWriter()
                         .add("event", "ip_changed")
                         .add("new_ip", newIP)
                         .add("time", formatTimeText(wallClockNow()))
                         .finish();

  // Bound only by the client's own time limit: a stop must not cut the
  // notification short, and the process does not wait for it either.
  auto request = http::newRequest("POST", url, Context::background());
  if (!request) {
    logger.error("Failed to create webhook request", {{"error", request.error()}});
    return;
  }
  request->headers.push_back({"Content-Type", "application/json"});
  request->body = std::move(body);
  request->bodyHandling = http::BodyHandling::discard;

  const auto response = httpClient.send(*request);
  if (!response) {
    logger.error("Failed to send webhook", {{"error", response.error()}});
    return;
  }
  logger.info("Webhook sent", {{"status", response->status}});
}

}  // namespace zarquel
