// Time text as the system writes it in log lines and notifications: RFC 3339
// in the process's local time zone, whole seconds, "Z" for a zero offset.
#pragma once

#include <chrono>
#include <string>

namespace zarquel {

// For example "2026-12-21T09:30:00+05:30". The fraction is dropped, not rounded.
[[nodiscard]] std::string formatTimeText(std::chrono::system_clock::time_point time);

// The time of day, read from the kernel by this program's own code. The
// standard library's system_clock::now() is compiled into the C++ runtime,
// which Debian 12 builds with a 32-bit time_t on armhf: it fails after
// January 2038. This program is built with a 64-bit time_t everywhere.
[[nodiscard]] std::chrono::system_clock::time_point wallClockNow() noexcept;

}  // namespace zarquel
