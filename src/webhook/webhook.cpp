#include "webhook/webhook.h"

#include <chrono>

#include "base/json_writer.h"
#include "base/time_text.h"

namespace zarquel::webhook {

Result<http::Request> newNotification(const std::string& url, std::string_view event, const std::string& newIP) {
  std::string body = json::ObjectWriter()
                         .add("event", event)
                         .add("new_ip", newIP)
                         .add("time", formatTimeText(wallClockNow()))
                         .finish();

  // Bound only by the client's own time limit: a stop must not cut the
  // notification short, and the process does not wait for it either.
  auto request = http::newRequest("POST", url, Context::background());
  if (!request) return std::unexpected(request.error());
  request->headers.push_back({"Content-Type", "application/json"});
  request->body = std::move(body);
  request->bodyHandling = http::BodyHandling::discard;
  return request;
}

Result<long> post(const http::Sender& client, const http::Request& request) {
  const auto response = ZQ_TRY_NO_PREFIX(client.send(request));
  return response.status;
}

}  // namespace zarquel::webhook
