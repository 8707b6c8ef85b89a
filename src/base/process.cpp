#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace zarquel {
namespace {

// Waits until `fd` can take more bytes. Returns 0, or the errno of a wait
// that could not be made. A reader that has gone or an invalid descriptor
// also ends the wait; the next write then reports it.
int waitWritable(int fd) noexcept {
  pollfd pfd{fd, POLLOUT, 0};
  for (;;) {
    if (::poll(&pfd, 1, -1) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

void holdClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are all open, so this takes `fd` itself.
    (void)::open("/dev/null", O_RDONLY);
  }
}

int writeAll(int fd, std::string_view data, std::size_t& written) noexcept {
  written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (const int failure = waitWritable(fd)) return failure;
        continue;
      }
      return errno;
    }
    if (n == 0) return EIO;
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

int writeAll(int fd, std::string_view data) noexcept {
  std::size_t ignored = 0;
  return writeAll(fd, data, ignored);
}

}  // namespace zarquel
