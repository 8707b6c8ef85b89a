/*
 * Works out from a hop's headers, method and URL how it is to be sent and how its answer is read.
 * The header and body lookups feed the choices: a caller's own Accept-Encoding turns gzip off, and
 * a body rules out a resend. Nothing here keeps state.
 */
#include "http/hop.h"

#include "base/strings.h"
#include "http/gzip.h"
#include "http/url.h"

namespace zarquel::http {

// The view points into `headers`, which must outlive it.
std::optional<std::string_view> findHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (equalsIgnoringAsciiCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

bool gzipEncoded(const std::vector<Header>& headers) {
  const auto encoding = findHeader(headers, "Content-Encoding");
  return encoding && isGzipEncoding(*encoding);
}

std::optional<std::string_view> bodyOf(const Hop& hop) {
  if (hop.body != nullptr) return std::string_view(*hop.body);
  if (hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") return std::string_view("");
  return std::nullopt;
}

HopChoices choicesFor(const Hop& hop, std::chrono::milliseconds remaining) {
  HopChoices choices;
  choices.askGzip = !findHeader(hop.headers, "Accept-Encoding").has_value();
  const auto target = endpointOf(hop.url.raw());
  choices.resendable = hop.method == "GET" && !bodyOf(hop) && target && target->scheme == "https";
  // With 3 s left the limit is 4 s, so the call's own deadline passes first.
  choices.connectLimit = remaining < kConnectLimit ? remaining + std::chrono::seconds(1) : kConnectLimit;
  return choices;
}

bool usesTls(const Hop& hop, std::string_view proxy) {
  const auto target = endpointOf(hop.url);
  // A URL that does not parse counts as TLS.
  return !target || target->scheme != "http" || equalsIgnoringAsciiCase(proxy.substr(0, 8), "https://");
}

}  // namespace zarquel::http
