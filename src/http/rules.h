// The client's own rules, kept free of the transport so they can be checked
// alone: how a method reads in messages, how redirects change a request,
// where the Authorization header may follow, and how failures are worded.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zarquel::http {

// The method word of error messages: only the first letter capital, "GET"
// reads "Get".
[[nodiscard]] std::string methodWord(std::string_view method);

// How a redirect answer changes the next request.
struct RedirectStep {
  std::string method;
  bool keepBody = false;  // false: no body, and no headers describing one
};

// The step for `status` when `method` was sent, or nothing when the status
// is not one of the redirects the client follows (301, 302, 303, 307, 308).
[[nodiscard]] std::optional<RedirectStep> redirectStep(long status, std::string_view method);

// Whether "Authorization" may go to `targetHost` when the call started at
// `firstHost`: the same host or a subdomain of it, ignoring case and port.
[[nodiscard]] bool authorizationForwarded(std::string_view firstHost, std::string_view targetHost);

// A time limit as messages give it: "30s", "250ms", "1.5s".
[[nodiscard]] std::string durationText(std::chrono::milliseconds limit);

// A transport failure text as a cause of ours: lower-case phrases, so
// "Failed to connect: Connection refused" reads "failed to connect:
// connection refused"; words in capitals such as "SSL" stay as they are.
[[nodiscard]] std::string causePhrase(std::string_view text);

}  // namespace zarquel::http
