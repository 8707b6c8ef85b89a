#include "logging/logger.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.h"
#include "config/config.h"

namespace zarquel {
namespace {

// Writes all of `data`, repeating the request only to finish a partial write.
// Returns 0 or the errno of the failure.
int writeAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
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
      stdoutFd_(stdoutFd),
      fileFd_(fileFd),
      clock_(clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); })) {}

void Logger::log(Level level, std::string_view message, Attrs attrs) const noexcept {
  if (level < minimum_) return;
  try {
    const std::string line = formatLine(clock_(), level, message, attrs);
    const std::lock_guard lock(mutex_);
    const int stdoutError = writeAll(stdoutFd_, line);
    if (stdoutError == EPIPE) dieOfBrokenPipe();
    if (stdoutError == 0) (void)writeAll(fileFd_, line);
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
