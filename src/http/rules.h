// The client's own wording, kept free of the transport so it can be checked
// alone: how a method reads in messages, how a time limit reads, and how a
// transport's failure text becomes a cause.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarquel::http {

// The method word of error messages: only the first letter capital, "GET"
// reads "Get".
[[nodiscard]] std::string methodWord(std::string_view method);

// A time limit as messages give it: "30s", "250ms", "1.5s".
[[nodiscard]] std::string durationText(std::chrono::milliseconds limit);

// A transport failure text as a cause of ours: lower-case phrases, so
// "Failed to connect: Connection refused" reads "failed to connect:
// connection refused"; words in capitals such as "SSL" stay as they are.
[[nodiscard]] std::string causePhrase(std::string_view text);
// The same for a text that names what a peer chose: only the program's own
// words change; the peer's bytes stay as they came.
[[nodiscard]] Text causePhrase(const Text& text);

}  // namespace zarquel::http
