/*
 * Picks the proxy for a request from the usual environment variables, or an empty string for a
 * direct connection. chooseProxy takes the variable for the scheme, normalizes the host, then lets
 * loopback hosts and NO_PROXY entries bypass the proxy. Host and entries pass through the same
 * parseAddress, so addresses are compared as bytes and not as text. Lowercasing the host and the
 * list up front is what lets the matchers compare plainly.
 */
#include "http/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "base/strings.h"

namespace zarquel::http {

namespace {

// The uppercase name wins, and a variable set to nothing counts as unset, so the lowercase one is
// still tried.
std::string envValue(const char* upperName, const char* lowerName) {
  for (const char* name : {upperName, lowerName}) {
    // Nothing in the process changes its environment once threads run, so
    // reading it here is safe.
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// An IP address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form, so that
// addresses and ranges of both families compare alike.
struct Address {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<Address> parseAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string s(withoutBrackets(text));
  Address a;
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.bytes[10] = 0xff;
    a.bytes[11] = 0xff;
    const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    std::copy(b, b + 4, a.bytes.begin() + 12);
    a.v4 = true;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    constexpr std::array<unsigned char, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    a.v4 = std::equal(mapped.begin(), mapped.end(), a.bytes.begin());
    return a;
  }
  return std::nullopt;
}

bool samePrefix(const Address& a, const Address& b, unsigned bits) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    // Keeps the top `take` bits: for 3, 0xff00 >> 3 is 0x1fe0, whose low byte is 0xe0.
    const auto mask = static_cast<unsigned char>(0xff00u >> take);
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

bool isLoopback(std::string_view host, const std::optional<Address>& ip) {
  if (host == "localhost") return true;
  if (!ip) return false;
  if (ip->v4) return ip->bytes[12] == 127;
  constexpr std::array<unsigned char, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == one;
}

bool matchesCIDR(std::string_view entry, const std::optional<Address>& ip) {
  const std::size_t slash = entry.find('/');
  const std::optional<Address> net = parseAddress(entry.substr(0, slash));
  unsigned bits = 0;
  const std::string_view bitsText = entry.substr(slash + 1);
  const auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // A prefix length that is missing, has trailing characters or does not fit makes the entry match
  // nothing.
  if (!net || !ip || ec != std::errc() || end != bitsText.data() + bitsText.size()) return false;
  if (net->v4 != ip->v4 || bits > (net->v4 ? 32u : 128u)) return false;
  return samePrefix(*net, *ip, net->v4 ? bits + 96 : bits);
}

// `entry` must be lowercased and not empty, which bypassesProxy sees to.
bool matchesEntry(std::string_view entry, std::string_view host, const std::optional<Address>& ip,
                  std::uint16_t port) {
  if (entry.find('/') != std::string_view::npos) return matchesCIDR(entry, ip);
  // Split an optional port: "[v6]:port", "name:port"; a bare IPv6 address
  // has more than one colon and no port.
  std::string_view entryHost = entry;
  std::string_view entryPort;
  if (entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080", `close` is 4, the host "::1" and the port "8080".
    entryHost = entry.substr(1, close - 1);
    if (entry.substr(close + 1).starts_with(":")) entryPort = entry.substr(close + 2);
  } else if (const std::size_t colon = entry.find(':');
             colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    entryHost = entry.substr(0, colon);
    entryPort = entry.substr(colon + 1);
  }
  // An entry without a port covers every port.
  if (!entryPort.empty() && entryPort != std::to_string(port)) return false;
  // An address entry matches only an address, and a name entry never matches one; no name is
  // resolved here.
  if (const std::optional<Address> entryIP = parseAddress(entryHost)) return ip && entryIP->bytes == ip->bytes;
  if (ip) return false;
  // ".example.com" and "*.example.com" name the subdomains only; a plain
  // "example.com" names the host and its subdomains.
  if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
  const bool subdomainsOnly = entryHost.starts_with(".");
  if (subdomainsOnly) entryHost.remove_prefix(1);
  // chooseProxy drops the host's final dot too, so both sides compare in the same form.
  if (entryHost.ends_with(".")) entryHost.remove_suffix(1);
  if (entryHost.empty()) return false;
  if (host == entryHost) return !subdomainsOnly;
  return isSubdomainOf(host, entryHost);
}

bool bypassesProxy(std::string_view noProxy, std::string_view host, const std::optional<Address>& ip,
                   std::uint16_t port) {
  // Kept in a variable because the entries are views into it.
  const std::string list = asciiLowered(noProxy);
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = trimBlanks(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*" || matchesEntry(entry, host, ip, port)) return true;
  }
  return false;
}

}  // namespace

ProxyEnv proxyEnvFromEnvironment() {
  return ProxyEnv{envValue("HTTPS_PROXY", "https_proxy"), envValue("HTTP_PROXY", "http_proxy"),
                  envValue("NO_PROXY", "no_proxy")};
}

std::string chooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view host, std::uint16_t port) {
  // Any scheme but http and https goes direct.
  const std::string* proxy = scheme == "https" ? &env.httpsProxy : scheme == "http" ? &env.httpProxy : nullptr;
  if (proxy == nullptr || proxy->empty()) return {};
  std::string name = asciiLowered(withoutBrackets(host));
  if (name.ends_with(".")) name.pop_back();
  const std::optional<Address> ip = parseAddress(name);
  if (isLoopback(name, ip) || bypassesProxy(env.noProxy, name, ip, port)) return {};
  // A bare "proxy:3128" is taken as an http proxy.
  if (proxy->find("://") == std::string::npos) return "http://" + *proxy;
  return *proxy;
}

}  // namespace zarquel::http
