// URL handling of the HTTP client: the strict checks a URL must pass before
// a request is built, the split into its parts, and the quoting under which
// URLs appear in error messages.
#pragma once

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

// `text` in double quotes with quotes, backslashes, control characters and
// invalid UTF-8 escaped, so that any URL reads as one unambiguous token.
[[nodiscard]] std::string quote(std::string_view text);

// The URL to hand to the transport: bytes that may not appear raw on the
// request line (spaces, non-ASCII) in path, query and fragment become
// percent escapes; the rest is kept as written.
[[nodiscard]] std::string escapeForWire(std::string_view url);

}  // namespace zarquel::http
