// Which proxy, if any, carries a request. The client decides this itself
// from the standard environment variables rather than leaving it to the
// transport, so that the rules are one pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarquel::http {

// The proxy settings of the environment, each already chosen between its
// upper-case and lower-case spelling.
struct ProxyEnv {
  std::string httpsProxy;  // HTTPS_PROXY, https_proxy
  std::string httpProxy;   // HTTP_PROXY, http_proxy
  std::string noProxy;     // NO_PROXY, no_proxy
};

// Reads the variables; the upper-case spelling wins when both are set, and
// an empty value counts as unset.
[[nodiscard]] ProxyEnv proxyEnvFromEnvironment();

// The proxy URL for a request to `scheme`://`host`:`port` (scheme in lower
// case, host as in the URL, IPv6 literals with or without brackets), or ""
// to connect directly. Loopback hosts are always reached directly; NO_PROXY
// is a comma list of "*", host names (a plain name matches itself and its
// subdomains; ".name" and "*.name" match the subdomains only), IP addresses
// and CIDR ranges, each with an optional ":port". A proxy given without a
// scheme is http://.
[[nodiscard]] std::string chooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                                      std::uint16_t port);

}  // namespace zarquel::http
