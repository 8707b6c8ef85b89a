#include <chrono>

#include "base/json_writer.h"
#include "base/time_text.h"
#include "updater/dns_updater.h"

namespace zarquel {

void DNSUpdater::sendWebhook(const std::string& newIP, const AddressFamily& family) const {
  const std::string& url = config.Webhook.URL;
  if (url.empty()) return;

  std::string body = json::ObjectWriter()
                         .add("event", family.webhookEvent)
                         .add("new_ip", newIP)
                         .add("time", formatTimeText(wallClockNow()))
                         .finish();

  // Bound only by the client's own time limit: a stop must not cut the
  // notification short, and the process does not wait for it either.
  auto request = http::newRequest("POST", url, Context::background());
  if (!request) {
    note(family, Level::error, "Failed to create webhook request", Attr("error", request.error()));
    return;
  }
  request->headers.push_back({"Content-Type", "application/json"});
  request->body = std::move(body);
  request->bodyHandling = http::BodyHandling::discard;

  const auto response = httpClient.send(*request);
  if (!response) {
    note(family, Level::error, "Failed to send webhook", Attr("error", response.error()));
    return;
  }
  note(family, Level::info, "Webhook sent", Attr("status", response->status));
}

}  // namespace zarquel
