// One exchange of a call: a request and its answer on the calling thread's
// connections, redirect hops each being one. Every libcurl option of a
// transfer is set in transfer.cpp, and the loop that drives a transfer wakes
// at once on the caller's cancellation.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/context.h"
#include "http/hop.h"
#include "http/message.h"

namespace zarquel::http {

using Clock = std::chrono::steady_clock;

// Sends `hop` through `proxy` ("" for a direct connection) and takes in its
// answer, until it is complete, the context is cancelled or `deadline`
// passes.
[[nodiscard]] HopResult runHop(const Hop& hop, const std::string& proxy, BodyHandling bodyHandling,
                               std::size_t maxBodyBytes, const Context& ctx, Clock::time_point deadline);

}  // namespace zarquel::http
