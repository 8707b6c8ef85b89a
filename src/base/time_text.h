// Time text as the system writes it in log lines and notifications: RFC 3339
// in the process's local time zone, whole seconds, "Z" for a zero offset.
#pragma once

#include <chrono>
#include <string>

namespace zarquel {

// For example "2026-12-21T09:30:00+05:30". The fraction is dropped, not rounded.
[[nodiscard]] std::string formatTimeText(std::chrono::system_clock::time_point time);

}  // namespace zarquel
