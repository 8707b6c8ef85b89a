#include "base/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zarquel {

void holdClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are all open, so this takes `fd` itself.
    (void)::open("/dev/null", O_RDONLY);
  }
}

void writeFully(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace zarquel
