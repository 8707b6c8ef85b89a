#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/strings.h"

namespace zarquel {

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fileError("open", path, errno));
  std::string text;
  std::array<char, 16384> buffer;
  for (;;) {
    const std::size_t room = maxBytes + 1 - text.size();
    const ssize_t got = ::read(fd, buffer.data(), std::min(buffer.size(), room));
    if (got > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(got));
      if (text.size() <= maxBytes) continue;
      ::close(fd);
      return std::unexpected(fileError("read", path, EFBIG));
    }
    if (got == 0) break;
    if (errno != EINTR) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(fileError("read", path, code));
    }
  }
  ::close(fd);
  return text;
}

}  // namespace zarquel
