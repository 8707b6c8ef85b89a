// What a program of this project does with its standard descriptors before
// anything else, and the one way it writes to a descriptor.
#pragma once

#include <cstddef>
#include <string_view>

namespace zarquel {

// A standard descriptor that the parent left closed would go to the next
// file or socket opened, which would then receive output meant for standard
// output or error. Each closed one is held by /dev/null opened for reading
// only, so writes to it still fail as they would on a closed descriptor.
void holdClosedStandardDescriptors();

// Writes all of `data`, repeating the request only to finish a partial write.
// A descriptor in non-blocking mode that is full (a pipe whose reader is
// slow) is waited for, for as long as the reader takes, just as a blocking
// write would wait: only a real failure ends the write early. Returns 0 or
// the errno of the failure; `written` counts the bytes that got through.
[[nodiscard]] int writeAll(int fd, std::string_view data, std::size_t& written) noexcept;
[[nodiscard]] int writeAll(int fd, std::string_view data) noexcept;

}  // namespace zarquel
