// The conventions every Cloudflare API request follows: the fixed base
// address, the bearer token and JSON content type on every request, the body
// read whole (with a cap) whatever the status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/message.h"
#include "http/sender.h"

namespace zarquel::cloudflare {

inline constexpr std::string_view kAPIBase = "https://api.cloudflare.com";

// No real envelope comes near this; a larger answer is refused as a failed read.
inline constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;

// Builds a request for kAPIBase + `path`, the path used exactly as given;
// what came from an answer (a record id) is marked as peer text in it.
// Fails with "creating request: %w" when the URL is malformed.
[[nodiscard]] Result<http::Request> newAPIRequest(const Context& ctx, std::string method, const Text& path,
                                                  std::string_view apiToken,
                                                  std::optional<std::string> body = std::nullopt);

// "cloudflare API error: [a b]" for an answer's error list, the entries
// kept as the answer's text.
[[nodiscard]] Error apiError(const std::vector<std::string>& errors);

// Sends the request and returns the whole answer body, whatever the status.
// Fails with "executing request: %w" when no response came, and with
// "reading response: %w" when the body could not be read.
[[nodiscard]] Result<std::string> sendAPIRequest(const http::Sender& client, const http::Request& request);

}  // namespace zarquel::cloudflare
