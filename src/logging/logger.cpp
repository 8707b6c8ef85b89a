#include "logging/logger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "base/process.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "config/config.h"

namespace zarquel {
namespace {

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

// The syslog priority journald gives a line that starts with it.
std::string_view journalPriority(Level level) noexcept {
  switch (level) {
    case Level::debug: return "<7>";
    case Level::info: return "<6>";
    case Level::warn: return "<4>";
    case Level::error: return "<3>";
  }
  return "<6>";
}

// A decimal number that is all of `text`.
bool parseWhole(std::string_view text, std::uint64_t& value) noexcept {
  const char* end = text.data() + text.size();
  const auto [at, failure] = std::from_chars(text.data(), end, value);
  return !text.empty() && failure == std::errc() && at == end;
}

}  // namespace

bool isJournalStream(int fd, const char* journalStream) noexcept {
  if (journalStream == nullptr) return false;
  const std::string_view named(journalStream);
  const std::size_t colon = named.find(':');
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (colon == std::string_view::npos || !parseWhole(named.substr(0, colon), device) ||
      !parseWhole(named.substr(colon + 1), inode)) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

Level parseLevel(std::string_view text) {
  const std::string lower = asciiLowered(text);
  if (lower == "debug") return Level::debug;
  if (lower == "warn") return Level::warn;
  if (lower == "error") return Level::error;
  return Level::info;
}

Logger::Logger(Level minimum, int stdoutFd, int fileFd, WallClock clock, StdoutForm stdoutForm)
    : minimum_(minimum),
      stdoutForm_(stdoutForm),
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
    // One buffer for both destinations: standard output takes it whole,
    // the file only the line after the journal's priority.
    std::string buffer;
    if (stdoutForm_ == StdoutForm::journal) buffer = journalPriority(level);
    const std::size_t lineStart = buffer.size();
    appendLine(buffer, clock_(), level, message, attrs);
    const std::string_view toStdout = buffer;
    const std::lock_guard lock(mutex_);
    const int stdoutFailure = stdout_.writeLine(toStdout);
    if (stdoutFailure == EPIPE) dieOfBrokenPipe();
    if (stdoutFailure == 0) (void)file_.writeLine(toStdout.substr(lineStart));
  } catch (...) {
    // A record that cannot be formatted (out of memory) is dropped; logging
    // never fails towards its caller.
  }
}

Result<int> openLogFile(const std::string& path, std::string_view shown) {
  // A path with a NUL byte is refused: the system call would stop at the NUL
  // and open some other file.
  int fd = -1;
  int reason = EINVAL;
  if (path.find('\0') == std::string::npos) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    reason = errno;
  }
  if (fd < 0) return std::unexpected(fileError("open", shown, reason));
  return fd;
}

Result<void> probeLogFile(const std::string& path, std::string_view shown) {
  if (path.find('\0') != std::string::npos) return std::unexpected(fileError("open", shown, EINVAL));
  // Non-blocking, so that a named pipe without a reader cannot hold the
  // probe; the program would wait for one, so that is no failure.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  int reason = errno;
  if (reason == ENXIO) return {};
  if (reason == ENOENT && !path.empty() && path.back() != '/') {
    // The program would create the file: its directory must exist and let
    // this process add a file. Creating on a read-only mount fails with
    // EROFS before any right is looked at, so that is asked first; then
    // the effective user's rights (AT_EACCESS).
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct statvfs mount {};
    if (::statvfs(directory.c_str(), &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0) {
      reason = EROFS;
    } else if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0) {
      return {};
    } else {
      reason = errno;
    }
  }
  return std::unexpected(fileError("open", shown, reason));
}

std::string logFileFailureLine(const Error& error) { return "Failed to open log file: " + error.message() + "\n"; }

Logger& setupLogger(const Config& config) {
  const Level minimum = parseLevel(config.Logging.Level);
  const Result<int> file = openLogFile(config.Logging.File, shownSetting(config, config.Logging.File));
  if (!file) {
    (void)writeAll(STDERR_FILENO, logFileFailureLine(file.error()));
    std::exit(1);
  }
  // Never deleted: tasks still running while the process exits may log. The
  // pointer is kept so that leak checkers see the logger as still in use.
  static Logger* logger = nullptr;
  // systemd names the stream it connects standard output to in
  // JOURNAL_STREAM; a descriptor that merely inherited the variable (the
  // program run from a unit's shell, its output sent elsewhere) is another
  // file, and gets the plain lines.
  const StdoutForm form =
      isJournalStream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM")) ? StdoutForm::journal : StdoutForm::plain;
  logger = new Logger(minimum, STDOUT_FILENO, *file, {}, form);
  return *logger;
}

}  // namespace zarquel
