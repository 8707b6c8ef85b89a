// The pause between two attempts at one record, from the configured whole
// seconds. Kept apart so that the conversion can be checked over the whole
// range of the configured number.
#pragma once

#include <chrono>
#include <cstdint>

namespace zarquel {

// `delaySeconds` seconds as nanoseconds. Zero or less is no pause, whatever
// its size; a count too large for the nanosecond range (refused when the
// configuration is loaded) saturates instead of wrapping.
[[nodiscard]] std::chrono::nanoseconds retryPause(std::int64_t delaySeconds) noexcept;

}  // namespace zarquel
