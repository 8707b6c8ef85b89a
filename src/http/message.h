// The request and response records of the HTTP layer: what a caller hands to
// a Sender and what it gets back. Plain data, free of any transport.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zarquel::http {

struct Header {
  std::string name;
  std::string value;
};

enum class BodyHandling {
  read,     // read the whole body into the response
  discard,  // stop once the final status and headers are in
};

// The addresses a direct connection may use. Through a proxy the proxy
// resolves the host, so the choice does not reach that far.
enum class Addresses {
  any,
  ipv6Only,  // an IPv6 echo service must see the host's IPv6 address
};

struct Request {
  std::string method;  // "GET", "PATCH", "POST", ...
  // Sent as its bytes stand. A part that came from a peer (a record id from
  // an answer) is marked so: the credential of an Authorization header is
  // hidden there where a failure shows the URL.
  Text url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent whole, with Content-Length
  // The request ends at once, failing with "context canceled", when this
  // context is cancelled. The background context never cancels.
  const Context* ctx = &Context::background();
  BodyHandling bodyHandling = BodyHandling::read;
  // A longer body fails the read.
  std::size_t maxBodyBytes = std::numeric_limits<std::size_t>::max();
  Addresses addresses = Addresses::any;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final response, in arrival order
  // The body, or why reading it failed (time limit, cancellation, reset,
  // too large). Empty when the body was discarded.
  Result<std::string> body{std::string()};

  // The first header of this name, compared without regard to case.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Parses `url` and builds a request for it. Fails when the URL is malformed
// (a control character, a bad percent escape, a bad port); a URL without a
// scheme or host is accepted here and fails when sent.
[[nodiscard]] Result<Request> newRequest(std::string method, Text url, const Context& ctx = Context::background());
[[nodiscard]] inline Result<Request> newRequest(std::string method, std::string url,
                                                const Context& ctx = Context::background()) {
  return newRequest(std::move(method), Text(std::move(url)), ctx);
}

}  // namespace zarquel::http
