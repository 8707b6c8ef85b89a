// URL handling of the HTTP client: the strict checks a URL must pass before
// a request is built, the split into its parts, and the quoting under which
// URLs appear in error messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarquel::http {

// Views into the checked URL text. `host` keeps the brackets of an IPv6
// literal; `port` is empty when none is given.
struct URLParts {
  std::string_view scheme;  // as written, without the ":"
  bool hasAuthority = false;
  std::string_view userinfo;
  std::string_view host;
  std::string_view port;
  std::string_view path;
  std::string_view query;     // without the "?"
  std::string_view fragment;  // without the "#"
};

// Splits `url` and checks it: no control character anywhere, well-formed
// percent escapes outside the query, a numeric port, no stray characters in
// the host. The error names only the fault, for example "invalid control
// character in URL".
[[nodiscard]] Result<URLParts> parseURL(std::string_view url);
// The same for a URL holding peer text: a message that quotes a piece of it
// keeps the peer's bytes apart.
[[nodiscard]] Result<URLParts> parseURL(const Text& url);

// `text` in double quotes with quotes, backslashes, control characters and
// invalid UTF-8 escaped, so that any URL reads as one unambiguous token.
[[nodiscard]] std::string quote(std::string_view text);
// The same, the bytes kept as they came and written in that form.
[[nodiscard]] Text quote(const Text& text);

// Where a request for a URL goes: scheme in lower case, the host as written,
// the port given or the scheme's own.
struct Endpoint {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};

// Fails for a URL that cannot be sent: another scheme than http or https,
// no host, a port of 0 or past 65535.
[[nodiscard]] Result<Endpoint> endpointOf(std::string_view url);
[[nodiscard]] Result<Endpoint> endpointOf(const Text& url);

// The URL to hand to the transport, and the form messages show: bytes that
// may not appear raw in a request target (blanks, control bytes, non-ASCII,
// and '"' '<' '>' '\' '^' '`' '{' '|' '}') in path, query and fragment become
// percent escapes; the rest is kept as written, escapes and dot segments
// included.
[[nodiscard]] std::string escapeForWire(std::string_view url);
// The same, the bytes kept as they came and written in that form.
[[nodiscard]] Text escapeForWire(const Text& url);

// `url` with the password of its user information, if any, shown as "***".
[[nodiscard]] std::string redactURL(std::string_view url);
[[nodiscard]] Text redactURL(const Text& url);

// A library's words about a request for `url` (libcurl's error text): its
// own wording, in which the host and port of `url` keep the origin they
// have there, so that a host or port a peer chose through a Location is the
// peer's text wherever the words name it.
[[nodiscard]] Text namingURL(std::string_view words, const Text& url);

}  // namespace zarquel::http
