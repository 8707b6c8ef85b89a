// The redirect policy of the client: which answers are followed, how each
// changes the method and the body, where the next request goes, and which
// of the caller's headers go with it (all of them, Authorization only where
// it cannot leak).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/hop.h"
#include "http/message.h"
#include "http/url.h"

namespace zarquel::http {

// How a redirect answer changes the next request.
struct RedirectStep {
  std::string method;
  bool keepBody = false;  // false: the next request has no body
};

// The step for `status` when `method` was sent, or nothing when the status
// is not one of the redirects the client follows (301, 302, 303, 307, 308).
[[nodiscard]] std::optional<RedirectStep> redirectStep(long status, std::string_view method);

// Whether an answer is a redirect the client follows: a redirect status
// with a non-empty Location.
[[nodiscard]] bool isFollowedRedirect(long status, const std::vector<Header>& headers);

// Whether "Authorization" may go to `targetHost` when the call started at
// `firstHost`: the same host or a subdomain of it, ignoring case and port.
[[nodiscard]] bool authorizationForwarded(std::string_view firstHost, std::string_view targetHost);

// Whether "Authorization" may go with a request to `next` when the call
// started at `first`: by the host rule above, and only while the scheme and
// the port stay those of the first request, so that the credential never
// travels in clear text nor reaches another service of the host.
[[nodiscard]] bool authorizationFollows(const Endpoint& first, const Endpoint& next);

// `location` resolved against `base`, as the next request's URL. What the
// Location decides is marked as peer text; the origin a relative Location
// keeps is marked as it was in `base`.
[[nodiscard]] Result<Text> resolveLocation(const Text& base, std::string_view location);

// The request a followed redirect leads to. `callerHeaders` are the headers
// the call began with; `bodyDropped` is true once a redirect of the call
// turned it into a request without a body, and is updated.
[[nodiscard]] Result<Hop> followRedirect(const Hop& current, const HopResult& answer,
                                         const std::vector<Header>& callerHeaders, const Endpoint& first,
                                         bool& bodyDropped);

}  // namespace zarquel::http
