#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "http/url.h"
#include "updater/dns_updater.h"
#include "updater/ipv6_address.h"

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

// The services of `family` in turn, the first usable answer winning. An
// IPv4 answer is used as its text; an IPv6 one must read as a global
// address, else that service failed with the reason.
template <typename Services>
Result<std::string> discoverAddress(const DNSUpdater& updater, const Context& ctx, const AddressFamily& family,
                                    const Services& services, const ServiceObserver& observe) {
  const auto report = [&observe](const ServiceAnswer& answer) {
    if (observe) observe(answer);
  };
  const auto serviceFailed = [&](std::string_view service, const Error& error) {
    updater.note(family, Level::debug, "IP service failed", Attr("service", service), Attr("error", error));
  };
  std::optional<Error> lastErr;
  for (const std::string_view url : services) {
    // A configured service may carry a password in its URL: the records and
    // the findings name the service without it.
    const std::string shown = http::redactURL(url);
    const std::string_view service = shown;
    auto request = http::newRequest("GET", std::string(url), ctx);
    if (!request) {
      lastErr = request.error();
      report({service, lastErr, 0, {}});
      continue;
    }
    request->maxBodyBytes = kMaxAnswerBytes;
    request->addresses = family.addresses;

    auto response = updater.httpClient.send(*request);
    if (!response) {
      serviceFailed(service, response.error());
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
    if (answer.empty() || family.version == AddressFamily::Version::v4) {
      report({service, std::nullopt, response->status, answer});
      if (answer.empty()) continue;
      return std::string(answer);
    }
    Result<std::string> address = readGlobalIPv6(answer);
    if (!address) {
      serviceFailed(service, address.error());
      lastErr = address.error();
      report({service, lastErr, response->status, {}});
      continue;
    }
    report({service, std::nullopt, response->status, *address});
    return address;
  }
  if (lastErr) return failWrapped(family.allFailed, *lastErr);
  return fail(std::string(family.allFailed) + ": no service gave an address");
}

}  // namespace

Result<std::string> DNSUpdater::getCurrentIP(const Context& ctx, const ServiceObserver& observe) const {
  return discoverAddress(*this, ctx, kIPv4, kServices, observe);
}

Result<std::string> DNSUpdater::getCurrentIPv6(const Context& ctx, const ServiceObserver& observe) const {
  return discoverAddress(*this, ctx, kIPv6, ipv6Services(config), observe);
}

}  // namespace zarquel
