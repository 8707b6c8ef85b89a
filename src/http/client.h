// The one HTTPS client of the process. Every request of the program goes
// through it; it follows redirects by its own rules, takes proxies from the
// environment, verifies certificates against the system trust store and
// bounds each call by one overall time limit. Safe for use by several threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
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

struct Request {
  std::string method;  // "GET", "PATCH", "POST", ...
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent whole, with Content-Length
  // The request ends at once, failing with "context canceled", when this
  // context is cancelled. The background context never cancels.
  const Context* ctx = &Context::background();
  BodyHandling bodyHandling = BodyHandling::read;
  // A longer body fails the read.
  std::size_t maxBodyBytes = std::numeric_limits<std::size_t>::max();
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
[[nodiscard]] Result<Request> newRequest(std::string method, std::string url,
                                         const Context& ctx = Context::background());

// `url` with the password of its user information, if any, shown as "***".
[[nodiscard]] std::string redactURL(std::string_view url);

// Must be called once, before any other thread exists.
void globalInit();

// Closes the calling thread's cached connections and drops its caches (DNS,
// trust store), for a thread that is done with the network for a long while.
// Its next request builds them afresh.
void closeThreadConnections();

class Client {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{30'000};

  explicit Client(std::chrono::milliseconds timeout = kDefaultTimeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request`, following redirects, and returns the final response.
  // An error means no response was received; its message reads
  // `Get "https://host/path": <cause>`: the method word of the first
  // request, the URL of the one that failed as it went on the wire, any
  // password and the credential of an Authorization header as "***".
  [[nodiscard]] Result<Response> send(const Request& request) const;

  [[nodiscard]] std::chrono::milliseconds timeout() const noexcept { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace zarquel::http
