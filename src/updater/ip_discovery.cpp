#include <array>
#include <optional>
#include <string_view>

#include "base/utf8.h"
#include "updater/dns_updater.h"

namespace zarquel {

namespace {

constexpr std::array<std::string_view, 3> kServices = {
    "https://api.ipify.org",
    "https://ipv4.icanhazip.com",
    "https://checkip.amazonaws.com",
};

// An address is a few bytes; anything far larger is a broken or hostile
// service, refused rather than held in memory.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

}  // namespace

Result<std::string> DNSUpdater::getCurrentIP(const Context& ctx, const ServiceObserver& observe) const {
  const auto report = [&observe](const ServiceAnswer& answer) {
    if (observe) observe(answer);
  };
  std::optional<Error> lastErr;
  for (const std::string_view service : kServices) {
    auto request = http::newRequest("GET", std::string(service), ctx);
    if (!request) {
      lastErr = request.error();
      report({service, lastErr, 0, {}});
      continue;
    }
    request->maxBodyBytes = kMaxAnswerBytes;

    auto response = httpClient.send(*request);
    if (!response) {
      logger.debug("IP service failed", {{"service", service}, {"error", response.error()}});
      lastErr = response.error();
      report({service, lastErr, 0, {}});
      continue;
    }
    if (!response->body) {
      lastErr = response->body.error();
      report({service, lastErr, response->status, {}});
      continue;
    }
    // Another status or an empty answer is no answer, but not an error that
    // should hide an earlier service's failure.
    const std::string_view answer = response->status == 200 ? utf8::trimWhiteSpace(*response->body) : "";
    report({service, std::nullopt, response->status, answer});
    if (answer.empty()) continue;
    return std::string(answer);
  }
  if (lastErr) return failWrapped("all IP services failed", *lastErr);
  return fail("all IP services failed: no service gave an address");
}

}  // namespace zarquel
