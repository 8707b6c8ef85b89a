// What a program of this project does with its standard descriptors before
// anything else, and how it writes a message there.
#pragma once

#include <string_view>

namespace zarquel {

// A standard descriptor that the parent left closed would go to the next
// file or socket opened, which would then receive output meant for standard
// output or error. Each closed one is held by /dev/null opened for reading
// only, so writes to it still fail as they would on a closed descriptor.
void holdClosedStandardDescriptors();

// Writes all of `text` to `fd`, giving up at the first failure.
void writeFully(int fd, std::string_view text);

}  // namespace zarquel
