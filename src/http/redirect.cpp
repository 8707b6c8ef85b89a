#include "http/redirect.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "base/strings.h"
#include "http/rules.h"
#include "http/hop.h"

namespace zarquel::http {

namespace {

struct URLCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// The length of the scheme and authority at the start of `url` ("https://host:1"),
// or 0 when it has no authority.
std::size_t originLength(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return 0;
  return std::min(url.find_first_of("/?#", scheme + 3), url.size());
}

std::string lowerHost(std::string_view host) {
  std::string out = asciiLowered(host);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

std::optional<RedirectStep> redirectStep(long status, std::string_view method) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      return RedirectStep{std::string(method == "GET" || method == "HEAD" ? method : "GET"), false};
    case 307:
    case 308:
      return RedirectStep{std::string(method), true};
    default:
      return std::nullopt;
  }
}

bool isFollowedRedirect(long status, const std::vector<Header>& headers) {
  const auto location = findHeader(headers, "Location");
  return redirectStep(status, "GET").has_value() && location.has_value() && !location->empty();
}

bool authorizationForwarded(std::string_view firstHost, std::string_view targetHost) {
  const std::string first = lowerHost(firstHost);
  const std::string target = lowerHost(targetHost);
  if (target == first) return true;
  // An address literal has no subdomains.
  if (first.empty() || first.front() == '[' || first.find_first_not_of("0123456789.") == std::string::npos) {
    return false;
  }
  return isSubdomainOf(target, first);
}

bool authorizationFollows(const Endpoint& first, const Endpoint& next) {
  return next.scheme == first.scheme && next.port == first.port && authorizationForwarded(first.host, next.host);
}

Result<Text> resolveLocation(const Text& base, std::string_view location) {
  // A Location is the peer's text, and so is every byte it decides; only the
  // origin of a relative one is still the base's.
  const Text given = Text::fromPeer(location);
  const auto unparsable = [&given] { return Text("failed to parse Location header ").append(quote(redactURL(given))); };
  const URLParts parts = ZQ_TRY(unparsable(), parseURL(given));
  if (!parts.scheme.empty()) return given;
  const std::string& baseText = base.raw();
  // libcurl resolves a bare fragment against the directory; it means the
  // same document.
  if (location.starts_with("#")) return base.slice(0, baseText.find('#')).append(given);
  std::unique_ptr<CURLU, URLCleanup> url(curl_url());
  if (!url) return fail("out of memory");
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, escapeForWire(baseText).c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(url.get(), CURLUPART_URL, escapeForWire(location).c_str(), 0);
  char* resolved = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(url.get(), CURLUPART_URL, &resolved, 0);
  std::unique_ptr<char, CurlFree> owned(resolved);
  if (rc != CURLUE_OK) return fail(unparsable().own(": " + causePhrase(curl_url_strerror(rc))));
  const std::string_view next(resolved);
  const std::size_t origin = location.starts_with("//") ? 0 : originLength(baseText);
  if (origin == 0 || !next.starts_with(std::string_view(baseText).substr(0, origin))) return Text::fromPeer(next);
  return base.slice(0, origin).peer(next.substr(origin));
}

Result<Hop> followRedirect(const Hop& current, const HopResult& answer, const std::vector<Header>& callerHeaders,
                           const Endpoint& first, bool& bodyDropped) {
  const RedirectStep step = *redirectStep(answer.status, current.method);
  Text url = ZQ_TRY_NO_PREFIX(resolveLocation(current.url, *findHeader(answer.headers, "Location")));
  bodyDropped = bodyDropped || !step.keepBody;
  const auto next = endpointOf(url.raw());
  Hop following{step.method, std::move(url), {}, bodyDropped ? nullptr : current.body, current.addresses};
  // Every header the caller set goes on, Content-Type included after the
  // body was dropped; only Authorization has a rule of its own.
  for (const Header& h : callerHeaders) {
    if (equalsIgnoringAsciiCase(h.name, "Authorization") && !(next && authorizationFollows(first, *next))) continue;
    if (bodyDropped && equalsIgnoringAsciiCase(h.name, "Content-Length")) continue;
    following.headers.push_back(h);
  }
  return following;
}

}  // namespace zarquel::http
