// Reading a whole file into memory, with a cap, so that no file, however
// large or endless, can exhaust memory: the program's own files (its
// configuration) by path, and files already open and checked (a trust
// bundle, an entry of a trust directory) by descriptor.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "base/error.h"

namespace zarquel {

// The whole content of `path`. Reads at most one byte past `maxBytes`, so
// an endless source such as /dev/zero ends the read as surely as a large
// file does. Fails with "open PATH: reason", "read PATH: reason", and
// "read PATH: " and the reason for EFBIG past the cap (fileError).
[[nodiscard]] Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes);

// The whole content of the regular file open at `fd`, whose status `st`
// the caller took from it: its st_size bytes from its start, read at their
// offsets so that the descriptor's own offset is neither used nor moved.
// Fails with "not a regular file", "too large" when st_size exceeds
// `maxBytes`, and "short read" when the file ends sooner or a read fails.
[[nodiscard]] Result<std::string> readWholeFile(int fd, const struct stat& st, std::size_t maxBytes);

}  // namespace zarquel
