#include "logging/logger.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.h"
#include "base/time_text.h"
#include "config/config.h"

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

// Writes all of `data`, repeating the request only to finish a partial write.
// A descriptor in non-blocking mode that is full (a pipe whose reader is
// slow) is waited for, for as long as the reader takes, just as a blocking
// write would wait: only a real failure ends the write early. Returns 0 or
// the errno of the failure; `written` counts the bytes that got through.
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

// The program blocks SIGPIPE in every thread so that a peer closing a socket
// never kills it, and whoever started it may have set SIGPIPE to be ignored.
// A reader of standard output that has gone away must still end the process
// the way it would end any pipeline member, so the default effect is
// restored and the signal raised here explicitly.
[[noreturn]] void dieOfBrokenPipe() noexcept {
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr);
  ::raise(SIGPIPE);
  ::_exit(128 + SIGPIPE);  // not reached
}

}  // namespace

Level parseLevel(std::string_view text) {
  const std::string lower = asciiLowered(text);
  if (lower == "debug") return Level::debug;
  if (lower == "warn") return Level::warn;
  if (lower == "error") return Level::error;
  return Level::info;
}

Logger::Logger(Level minimum, int stdoutFd, int fileFd, WallClock clock)
    : minimum_(minimum),
      clock_(clock ? std::move(clock) : WallClock([] { return wallClockNow(); })),
      stdout_{stdoutFd},
      file_{fileFd} {}

int Logger::Destination::writeLine(std::string_view line) {
  // A line cut short by a failure (a full disk) leaves its fragment behind;
  // the next line starts on a fresh one, so that every later record still
  // reads as a whole line of its own.
  std::string mended;
  if (midLine) {
    mended.reserve(line.size() + 1);
    mended += '\n';
    mended += line;
    line = mended;
  }
  std::size_t written = 0;
  const int failure = writeAll(fd, line, written);
  if (written > 0) midLine = line[written - 1] != '\n';
  return failure;
}

void Logger::log(Level level, std::string_view message, Attrs attrs) const noexcept {
  if (level < minimum_) return;
  try {
    const std::string line = formatLine(clock_(), level, message, attrs);
    const std::lock_guard lock(mutex_);
    const int stdoutFailure = stdout_.writeLine(line);
    if (stdoutFailure == EPIPE) dieOfBrokenPipe();
    if (stdoutFailure == 0) (void)file_.writeLine(line);
  } catch (...) {
    // A record that cannot be formatted (out of memory) is dropped; logging
    // never fails towards its caller.
  }
}

Result<int> openLogFile(const std::string& path) {
  // A path with a NUL byte is refused: the system call would stop at the NUL
  // and open some other file.
  int fd = -1;
  int reason = EINVAL;
  if (path.find('\0') == std::string::npos) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    reason = errno;
  }
  if (fd < 0) return std::unexpected(fileError("open", path, reason));
  return fd;
}

Logger& setupLogger(const Config& config) {
  const Level minimum = parseLevel(config.Logging.Level);
  const Result<int> file = openLogFile(config.Logging.File);
  if (!file) {
    const std::string message = "Failed to open log file: " + file.error().message() + "\n";
    (void)writeAll(STDERR_FILENO, message);
    std::exit(1);
  }
  // Never deleted: tasks still running while the process exits may log. The
  // pointer is kept so that leak checkers see the logger as still in use.
  static Logger* logger = nullptr;
  logger = new Logger(minimum, STDOUT_FILENO, *file);
  return *logger;
}

}  // namespace zarquel
