// Reading a whole file of the program's own (its configuration) into memory,
// with a cap, so that no file, however large or endless, can exhaust memory.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace zarquel {

// The whole content of `path`. Reads at most one byte past `maxBytes`, so
// an endless source such as /dev/zero ends the read as surely as a large
// file does. Fails with "open PATH: reason", "read PATH: reason", and
// "read PATH: " and the reason for EFBIG past the cap (fileError).
[[nodiscard]] Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes);

}  // namespace zarquel
