// The structured log: one JSON object per line, written whole to standard
// output and then to the log file. Lines are formatted without any lock; the
// logger's one mutex is held only around the writes.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarquel {

struct Config;

enum class Level : int { debug = -4, info = 0, warn = 4, error = 8 };

// "debug", "info", "warn" or "error" in any letter case; anything else is info.
[[nodiscard]] Level parseLevel(std::string_view text);

// One key/value pair of a record; holds views, so it lives only for the call.
class Attr {
 public:
  enum class Kind { text, integer, error };

  Attr(std::string_view key, std::string_view value) : key_(key), kind_(Kind::text), text_(value) {}
  Attr(std::string_view key, const std::string& value) : Attr(key, std::string_view(value)) {}
  Attr(std::string_view key, const char* value) : Attr(key, std::string_view(value)) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Attr(std::string_view key, T value) : key_(key), kind_(Kind::integer), integer_(static_cast<std::int64_t>(value)) {}
  Attr(std::string_view key, const Error& value) : key_(key), kind_(Kind::error), error_(&value) {}

  [[nodiscard]] std::string_view key() const noexcept { return key_; }
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The text of a text value.
  [[nodiscard]] std::string_view text() const noexcept { return text_; }
  // The error of an error value; its message is written out with what it
  // hides hidden.
  [[nodiscard]] const Error& error() const noexcept { return *error_; }
  [[nodiscard]] std::int64_t integer() const noexcept { return integer_; }

 private:
  std::string_view key_;
  Kind kind_;
  std::string_view text_;
  std::int64_t integer_ = 0;
  const Error* error_ = nullptr;
};

using Attrs = std::initializer_list<Attr>;

// Seconds since the epoch, with the fraction, as the wall clock reads them.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Formats one whole log line, ending with a line feed.
[[nodiscard]] std::string formatLine(std::chrono::system_clock::time_point time, Level level,
                                     std::string_view message, Attrs attrs);
// The same line, appended to `out`.
void appendLine(std::string& out, std::chrono::system_clock::time_point time, Level level, std::string_view message,
                Attrs attrs);

// How records reach standard output: as the log file has them, or with the
// journal's priority of the level in front ("<3>" for an error, "<4>" warn,
// "<6>" info, "<7>" debug), which journald reads and takes off again, so that
// the journal's MESSAGE is the very line.
enum class StdoutForm { plain, journal };

// Whether `fd` is the stream that `journalStream` (the value of
// JOURNAL_STREAM, "DEVICE:INODE" in decimal, or null) names: systemd's sign
// that the descriptor leads to the journal.
[[nodiscard]] bool isJournalStream(int fd, const char* journalStream) noexcept;

class Logger {
 public:
  // Writes to `stdoutFd` and then, only if that write succeeded, to `fileFd`.
  // `stdoutFd` is treated as standard output: a broken pipe there ends the
  // process by SIGPIPE. A destination in non-blocking mode that is full is
  // waited for, as a blocking one would be; after a line that a failure cut
  // short, the next line to that destination starts on a line of its own.
  Logger(Level minimum, int stdoutFd, int fileFd, WallClock clock = {}, StdoutForm stdoutForm = StdoutForm::plain);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void debug(std::string_view message, Attrs attrs = {}) const noexcept { log(Level::debug, message, attrs); }
  void info(std::string_view message, Attrs attrs = {}) const noexcept { log(Level::info, message, attrs); }
  void warn(std::string_view message, Attrs attrs = {}) const noexcept { log(Level::warn, message, attrs); }
  void error(std::string_view message, Attrs attrs = {}) const noexcept { log(Level::error, message, attrs); }

  void log(Level level, std::string_view message, Attrs attrs) const noexcept;

  [[nodiscard]] Level minimum() const noexcept { return minimum_; }

 private:
  // One place a line goes to, and whether the last line written there was
  // cut short by a failure.
  struct Destination {
    int fd;
    bool midLine = false;

    // Writes `line` whole; returns 0 or the errno of the failure.
    int writeLine(std::string_view line);
  };

  Level minimum_;
  StdoutForm stdoutForm_;
  WallClock clock_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  mutable Destination stdout_;
  mutable Destination file_;
};

// Opens the log file at `path`, exactly as given, for appending, creating it
// with mode 0644 (less the umask) when missing. The failure reads
// "open <shown>: <reason>", where `shown` is the path as a message may show
// it (see shownSetting).
[[nodiscard]] Result<int> openLogFile(const std::string& path, std::string_view shown);
[[nodiscard]] inline Result<int> openLogFile(const std::string& path) { return openLogFile(path, path); }

// Whether the log file at `path` could be opened as openLogFile opens it,
// by this process, in its place: an existing file is opened for appending
// and closed again, a missing one is not created, only its directory asked
// whether it could be. Nothing is written. The failure reads as
// openLogFile's would.
[[nodiscard]] Result<void> probeLogFile(const std::string& path, std::string_view shown);
[[nodiscard]] inline Result<void> probeLogFile(const std::string& path) { return probeLogFile(path, path); }

// The line on standard error of a log file that cannot be opened.
[[nodiscard]] std::string logFileFailureLine(const Error& error);

// Builds the process's logger from the configuration's logging group;
// standard output carries the journal's priorities when it is the journal.
// When the log file cannot be opened it prints "Failed to open log file: ..."
// on standard error and ends the process with status 1. The logger is never
// destroyed, so tasks still running at exit can keep using it.
[[nodiscard]] Logger& setupLogger(const Config& config);

}  // namespace zarquel
