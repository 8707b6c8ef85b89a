/*
 * Exercises the logger through real descriptors: lines go into pipes or temporary files and are
 * read back, mostly under a fixed clock so that whole outputs can be compared. Standard output is
 * served first and the log file gets just the lines that standard output took whole, which several
 * tests check from different sides. Cases that may end the process, or that change its streams,
 * signals or limits, run in a forked child, and the parent judges them by wait status and captured
 * output. Further tests cover level names, opening and probing the log file, and recognising the
 * journal's stream.
 */
#include "logging/logger.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../base/scoped_time_zone.h"
#include "../base/system_reason.h"
#include "config/config.h"

namespace zarquel {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

const system_clock::time_point kTime{std::chrono::seconds(1'797'825'600)};  // 2026-12-21T04:00:00Z

// Owns both descriptors of a pipe. Copying is deleted because two owners would close the same
// descriptor number twice, perhaps after it had been handed out again.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    closeReadEnd();
    closeWriteEnd();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  [[nodiscard]] int readEnd() const { return read_; }
  [[nodiscard]] int writeEnd() const { return write_; }
  void closeReadEnd() { closeFd(read_); }
  void closeWriteEnd() { closeFd(write_); }

  // All that was written; closes this writing end first so that the read
  // ends once every other writer is gone too.
  std::string drain() {
    closeWriteEnd();
    return readToEnd();
  }

  // All that arrives until every writing end is closed.
  std::string readToEnd() const {
    std::string text;
    // A read returns 0 once no writing end is open and the pipe is empty; a failed read returns -1
    // and ends the loop too, so an error looks like the end of the text.
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(read_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    // Marking the descriptor as closed lets a test close an end early and the destructor run over
    // it again without effect.
    fd = -1;
  }
  int read_ = -1;
  int write_ = -1;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zarquel-logger-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the pattern holds the real directory name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] fs::path operator/(const char* name) const { return path_ / name; }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, std::string_view text, mode_t mode) {
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the next line sets its mode.
  std::ofstream(path, std::ios::binary) << text;
  // Setting the mode explicitly makes it independent of the umask that applied when the file was
  // created.
  fs::permissions(path, static_cast<fs::perms>(mode));
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions along with the set-id and sticky
  // bits.
  return info.st_mode & 07777;
}

// Builds the expected line for a record at kTime in UTC without attributes. The message is
// inserted as it stands, so callers must pass text that needs no JSON escaping.
std::string line(std::string_view level, std::string_view message) {
  return R"({"time":"2026-12-21T04:00:00Z","level":")" + std::string(level) + R"(","msg":")" +
         std::string(message) + "\"}\n";
}

class LoggerTest : public ::testing::Test {
 protected:
  // The returned clock captures the fixture and counts into clockReads_. In a forked child it
  // counts in the child's copy, which the parent cannot see.
  WallClock countingClock() {
    return [this] {
      ++clockReads_;
      return kTime;
    };
  }

  testutil::ScopedTimeZone zone_{"UTC0"};
  int clockReads_ = 0;
};

// Matching ignores case but nothing else: surrounding spaces, abbreviations, longer words and
// numbers all fall back to info.
TEST(ParseLevel, LowerCasesAndMatchesExactNamesOnly) {
  const struct {
    std::string_view text;
    Level expected;
  } cases[] = {
      {"debug", Level::debug},   {"info", Level::info},    {"warn", Level::warn},    {"error", Level::error},
      {"WARN", Level::warn},     {"Warn", Level::warn},    {"DeBuG", Level::debug},  {"ERROR", Level::error},
      {"", Level::info},         {"warning", Level::info}, {"err", Level::info},     {" debug", Level::info},
      {"debug ", Level::info},   {"trace", Level::info},   {"4", Level::info},       {"fatal", Level::info},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLevel(c.text), c.expected) << '"' << c.text << '"';
}

// The few short lines fit into the pipes' buffers, so both can be drained after the logging is
// done, without a reading thread.
TEST_F(LoggerTest, WritesTheWholeLineToStandardOutputAndThenTheFile) {
  Pipe out;
  Pipe file;
  const Logger logger(Level::info, out.writeEnd(), file.writeEnd(), countingClock());
  logger.info("Current public IP", {{"ip", "203.0.113.7"}});
  logger.info("Zarquel stopped gracefully");
  const std::string expected =
      R"({"time":"2026-12-21T04:00:00Z","level":"INFO","msg":"Current public IP","ip":"203.0.113.7"})"
      "\n" +
      line("INFO", "Zarquel stopped gracefully");
  EXPECT_EQ(out.drain(), expected);
  EXPECT_EQ(file.drain(), expected);
}

// The prefixes are syslog priorities: 7 debug, 6 informational, 4 warning and 3 error. Priority 5,
// notice, has no matching level here, hence the gap.
TEST_F(LoggerTest, JournalOutputPutsEachLevelsPriorityBeforeTheLineAndTheFileKeepsTheLine) {
  Pipe out;
  Pipe file;
  const Logger logger(Level::debug, out.writeEnd(), file.writeEnd(), countingClock(), StdoutForm::journal);
  logger.debug("d");
  logger.info("i");
  logger.warn("w");
  logger.error("e");
  EXPECT_EQ(out.drain(), "<7>" + line("DEBUG", "d") + "<6>" + line("INFO", "i") + "<4>" + line("WARN", "w") + "<3>" +
                             line("ERROR", "e"));
  EXPECT_EQ(file.drain(), line("DEBUG", "d") + line("INFO", "i") + line("WARN", "w") + line("ERROR", "e"));
}

TEST_F(LoggerTest, DropsRecordsBelowTheMinimumBeforeReadingTheClock) {
  const struct {
    Level minimum;
    std::string expected;
  } cases[] = {
      {Level::debug, line("DEBUG", "d") + line("INFO", "i") + line("WARN", "w") + line("ERROR", "e")},
      {Level::info, line("INFO", "i") + line("WARN", "w") + line("ERROR", "e")},
      {Level::warn, line("WARN", "w") + line("ERROR", "e")},
      {Level::error, line("ERROR", "e")},
  };
  for (const auto& c : cases) {
    Pipe out;
    Pipe file;
    // The counter belongs to the fixture and outlives a case, so it has to start from zero for
    // each logger.
    clockReads_ = 0;
    const Logger logger(c.minimum, out.writeEnd(), file.writeEnd(), countingClock());
    EXPECT_EQ(logger.minimum(), c.minimum);
    logger.debug("d");
    logger.info("i");
    logger.warn("w");
    logger.error("e");
    const std::string written = out.drain();
    EXPECT_EQ(written, c.expected);
    EXPECT_EQ(file.drain(), c.expected);
    // One clock read per written line shows that dropped records never reach the clock. With the
    // minimum at warn, four calls give two lines and two reads.
    EXPECT_EQ(clockReads_, std::count(written.begin(), written.end(), '\n'));
  }
}

TEST_F(LoggerTest, FileGetsNothingWhileStandardOutputFails) {
  Pipe out;
  Pipe file;
  // Writing to the reading end of a pipe fails, as it does on a closed
  // standard output.
  const Logger logger(Level::info, out.readEnd(), file.writeEnd(), countingClock());
  logger.info("first");
  logger.error("second");
  EXPECT_EQ(file.drain(), "");

  // Descriptor -1 makes each write fail with EBADF, a different error from the one above with the
  // same outcome for the file.
  Pipe file2;
  const Logger closedStdout(Level::info, -1, file2.writeEnd(), countingClock());
  closedStdout.info("first");
  EXPECT_EQ(file2.drain(), "");
}

// The reverse of the previous test: a failing file costs standard output nothing, neither the
// current line nor the next one.
TEST_F(LoggerTest, StandardOutputKeepsGettingLinesWhileTheFileFails) {
  Pipe out;
  Pipe file;
  const Logger logger(Level::info, out.writeEnd(), file.readEnd(), countingClock());
  logger.info("first");
  logger.info("second");
  EXPECT_EQ(out.drain(), line("INFO", "first") + line("INFO", "second"));
}

// The status is the raw value from waitpid, not the exit code: exit code 1 reads as 1 << 8, and 0
// means a normal exit with code 0.
struct ChildOutcome {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs `body` in a forked child whose standard output and error are caught;
// the child exits with status 0 when `body` returns.
ChildOutcome runInChild(const std::function<void()>& body) {
  // Both pipes are made before the fork so that parent and child share them.
  Pipe out;
  Pipe err;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out.writeEnd(), STDOUT_FILENO);
    ::dup2(err.writeEnd(), STDERR_FILENO);
    // The child leaves through _exit, which skips exit handlers and the flushing of stdio buffers
    // inherited from the parent. A failed expectation inside the body would be recorded in the
    // child's memory alone, so bodies report trouble through exit codes.
    body();
    ::_exit(0);
  }
  ChildOutcome outcome;
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return outcome;
  }
  // Draining comes before waitpid, since a child blocked on a full pipe could not exit. drain also
  // closes the parent's own writing end, without which the read would never end. Standard output
  // is read to its end first, so a body must not write more to standard error than a pipe holds.
  outcome.out = out.drain();
  outcome.err = err.drain();
  ::waitpid(pid, &outcome.status, 0);
  return outcome;
}

// As the program does, so that only the logger's own handling can end it.
void blockBrokenPipeSignal() {
  // While SIGPIPE is blocked, a write to a pipe without readers fails with EPIPE and the signal
  // stays pending instead of killing the process. The mask applies to the calling thread.
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
}

TEST_F(LoggerTest, BrokenStandardOutputEndsTheProcessBySigpipeEvenWhenIgnored) {
  const ChildOutcome child = runInChild([this] {
    ::signal(SIGPIPE, SIG_IGN);
    // Ignored and blocked at once, SIGPIPE cannot end the child by itself. Death by that signal
    // therefore shows that the logger undid both.
    blockBrokenPipeSignal();
    Pipe gone;
    // The pipe was created after the fork, so this closes its sole reading end and the next write
    // finds no reader.
    gone.closeReadEnd();
    // The child's standard output stands in the log file's place here, so child.out shows what the
    // file would have received.
    const Logger logger(Level::info, gone.writeEnd(), STDOUT_FILENO, countingClock());
    logger.info("first");
    logger.info("second");
  });
  // A plain exit, even with an error code, would not do: the parent has to see a death by signal.
  ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status;
  EXPECT_EQ(WTERMSIG(child.status), SIGPIPE);
  EXPECT_EQ(child.out, "") << "the file must not get the lost line";
}

// The same broken pipe in the log file's place must not end the process: the child exits normally
// and both lines still reach standard output.
TEST_F(LoggerTest, BrokenPipeAsLogFileIsAnOrdinaryFailure) {
  const ChildOutcome child = runInChild([this] {
    blockBrokenPipeSignal();
    Pipe gone;
    gone.closeReadEnd();
    const Logger logger(Level::info, STDOUT_FILENO, gone.writeEnd(), countingClock());
    logger.info("first");
    logger.info("second");
  });
  ASSERT_TRUE(WIFEXITED(child.status)) << "status " << child.status;
  EXPECT_EQ(WEXITSTATUS(child.status), 0);
  EXPECT_EQ(child.out, line("INFO", "first") + line("INFO", "second"));
}

// A pipe in non-blocking mode that holds one page, as a parent may hand
// over for standard output.
void makeSmallNonBlocking(const Pipe& pipe) {
  // The current flags are read first so that setting O_NONBLOCK keeps the others. The reading end
  // has flags of its own and stays blocking, so readToEnd waits for data instead of stopping at an
  // empty pipe.
  ASSERT_EQ(::fcntl(pipe.writeEnd(), F_SETFL, ::fcntl(pipe.writeEnd(), F_GETFL) | O_NONBLOCK), 0);
  // The kernel may round the size up and returns the capacity it chose, so the check accepts more
  // than 4096.
  ASSERT_GE(::fcntl(pipe.writeEnd(), F_SETPIPE_SZ, 4096), 4096);
}

TEST_F(LoggerTest, FullNonBlockingDestinationsAreWaitedForAndGetEveryLineWhole) {
  Pipe out;
  Pipe file;
  makeSmallNonBlocking(out);
  makeSmallNonBlocking(file);
  // Far longer than the pipe holds, so every such line meets a full pipe
  // several times over.
  const std::string longValue(40'000, 'a');
  std::string expected;
  {
    const Logger logger(Level::info, out.writeEnd(), file.writeEnd(), countingClock());
    std::string fromFile;
    // Both pipes need a reader at the same time. The logger waits on whichever one is full, so
    // reading them one after the other would leave the writer stuck on the unread one and the
    // first read without an end.
    std::thread fileReader([&] { fromFile = file.readToEnd(); });
    std::thread writer([&] {
      for (int i = 0; i < 20; ++i) {
        logger.info("Current public IP", {{"ip", longValue}, {"n", i}});
        logger.info("Zarquel stopped gracefully");
      }
      // Closing the writing ends after the last record is what lets both readers finish. If they
      // stayed open, the joins below would wait forever.
      out.closeWriteEnd();
      file.closeWriteEnd();
    });
    const std::string fromStdout = out.readToEnd();
    writer.join();
    // fromFile is filled by the reading thread, so it may be looked at only after this join.
    fileReader.join();
    for (int i = 0; i < 20; ++i) {
      expected += formatLine(kTime, Level::info, "Current public IP", {{"ip", longValue}, {"n", i}});
      expected += line("INFO", "Zarquel stopped gracefully");
    }
    // Comparing inside EXPECT_TRUE and printing sizes keeps a failure readable: the 20 long values
    // alone come to 800,000 bytes.
    EXPECT_TRUE(fromStdout == expected) << "standard output got " << fromStdout.size() << " of "
                                         << expected.size() << " bytes";
    EXPECT_TRUE(fromFile == expected) << "the file got " << fromFile.size() << " of " << expected.size()
                                      << " bytes";
  }
}

// Runs the records of `steps` in a child whose file-size limit is set before
// each record, with the limited destination a regular file and the other one
// the child's standard output.
struct LimitedStep {
  std::optional<rlim_t> limit;  // none: no limit
  std::string_view message;
};

// limitStdout chooses which destination is the limited file; the other one is the child's standard
// output, a pipe, which a file-size limit does not affect.
ChildOutcome logUnderFileSizeLimits(const fs::path& limited, bool limitStdout, std::vector<LimitedStep> steps) {
  return runInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit then fails with EFBIG
    const int fd = ::open(limited.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // Exit codes 3 and 4 mark a failed setup, so the caller's check for status 0 catches that as
    // well as a crash.
    if (fd < 0) ::_exit(3);
    const Logger logger(Level::info, limitStdout ? fd : STDOUT_FILENO, limitStdout ? STDOUT_FILENO : fd,
                        [] { return kTime; });
    rlimit original{};
    ::getrlimit(RLIMIT_FSIZE, &original);
    for (const LimitedStep& step : steps) {
      // Each step starts from the original limits and changes the soft one alone. The hard limit
      // stays where it was, which is why a later step may raise the soft limit again without
      // privileges.
      rlimit now = original;
      if (step.limit) now.rlim_cur = *step.limit;
      if (::setrlimit(RLIMIT_FSIZE, &now) != 0) ::_exit(4);
      logger.info(step.message);
    }
  });
}

TEST_F(LoggerTest, ALineCutShortLeavesTheNextOneOnALineOfItsOwn) {
  const auto record = [](char message) { return line("INFO", std::string(1, message)); };
  const std::string a = record('a');
  const std::string b = record('b');
  const std::string c = record('c');
  const std::string d = record('d');
  // A one-letter record is 57 bytes long, so the limit is 67: record a fits and b stops after ten
  // bytes. With the limit at 68 the newline that mends the fragment fits and nothing of c does;
  // with 72, the newline and four bytes of c fit, leaving a second fragment to mend.
  const rlim_t cut = a.size() + 10;  // b loses all but its first ten bytes
  const struct {
    const char* name;
    std::vector<LimitedStep> steps;
    std::string expected;  // on the limited destination
    std::string_view whole;  // the records it took whole
  } cases[] = {
      {"cut, then room again", {{{}, "a"}, {cut, "b"}, {{}, "c"}, {{}, "d"}}, a + b.substr(0, 10) + "\n" + c + d,
       "acd"},
      // A record that gets nowhere at all leaves the fragment for the next
      // one to mend.
      {"cut, nothing, then room", {{{}, "a"}, {cut, "b"}, {cut, "c"}, {{}, "d"}}, a + b.substr(0, 10) + "\n" + d,
       "ad"},
      // Room for the fresh line only: the next record needs no other.
      {"cut, the fresh line alone, then room",
       {{{}, "a"}, {cut, "b"}, {cut + 1, "c"}, {{}, "d"}},
       a + b.substr(0, 10) + "\n" + d,
       "ad"},
      {"cut twice", {{{}, "a"}, {cut, "b"}, {cut + 5, "c"}, {{}, "d"}},
       a + b.substr(0, 10) + "\n" + c.substr(0, 4) + "\n" + d, "ad"},
  };
  for (const auto& testCase : cases) {
    // The mending has to work on either destination, so every case runs once with the limit on the
    // log file and once with it on standard output.
    for (const bool limitStdout : {false, true}) {
      SCOPED_TRACE(std::string(testCase.name) + (limitStdout ? ", on standard output" : ", on the log file"));
      const TempDir dir;
      const fs::path path = dir / "limited.log";
      const ChildOutcome child = logUnderFileSizeLimits(path, limitStdout, testCase.steps);
      ASSERT_EQ(child.status, 0) << child.err;
      EXPECT_EQ(readFile(path), testCase.expected);
      // Standard output unhindered gets every record; the log file gets
      // those that standard output took whole.
      std::string other;
      for (const char message : limitStdout ? testCase.whole : std::string_view("abcd")) other += record(message);
      EXPECT_EQ(child.out, other);
    }
  }
}

// The expected mode is 0644 with the umask's bits removed: 027 takes away the group's write bit
// and the others' read bit, leaving 0640.
TEST(OpenLogFile, CreatesAMissingFileWith0644LessTheUmask) {
  const struct {
    mode_t umask;
    mode_t expected;
  } cases[] = {{022, 0644}, {027, 0640}, {0, 0644}, {0077, 0600}};
  const TempDir dir;
  int index = 0;
  for (const auto& c : cases) {
    const fs::path path = dir / ("new" + std::to_string(index++) + ".log").c_str();
    // The umask belongs to the whole process, so it is put back straight after the opening, before
    // an assertion can leave the test.
    const mode_t previous = ::umask(c.umask);
    const Result<int> fd = openLogFile(path.string());
    ::umask(previous);
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_EQ(modeOf(path), c.expected) << std::oct << c.umask;
    // The access mode is a small number within the flags, not a bit of its own, so O_ACCMODE has
    // to mask it out for the comparison.
    EXPECT_EQ(::fcntl(*fd, F_GETFL) & (O_ACCMODE | O_APPEND), O_WRONLY | O_APPEND);
    EXPECT_EQ(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ::close(*fd);
  }
}

TEST(OpenLogFile, AppendsToAnExistingFileAndKeepsItsMode) {
  const TempDir dir;
  const fs::path path = dir / "zarquel.log";
  writeFile(path, "old line\n", 0600);
  const Result<int> fd = openLogFile(path.string());
  ASSERT_TRUE(fd) << fd.error().message();
  // Moving to the start shows that O_APPEND is in force: the write still lands at the end, where a
  // plain descriptor would overwrite the old line.
  ASSERT_EQ(::lseek(*fd, 0, SEEK_SET), 0);
  ASSERT_EQ(::write(*fd, "new line\n", 9), 9);
  ::close(*fd);
  EXPECT_EQ(readFile(path), "old line\nnew line\n");
  EXPECT_EQ(modeOf(path), 0600u);
}

// A 32-bit build that opened the file without large-file support could not
// write past 2 GiB (EFBIG). The file is sparse: it takes no room on disk.
TEST(OpenLogFile, AppendsPastTwoGibibytes) {
  const TempDir dir;
  const fs::path path = dir / "zarquel.log";
  writeFile(path, "", 0600);
  // 2^31 + 100 lies beyond 2^31 - 1, the largest offset a signed 32-bit type can hold.
  constexpr off_t kSize = (off_t{1} << 31) + 100;
  if (::truncate(path.c_str(), kSize) != 0) GTEST_SKIP() << "no sparse file of 2 GiB here";
  const Result<int> fd = openLogFile(path.string());
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(::write(*fd, "new line\n", 9), 9) << std::strerror(errno);
  struct stat info {};
  ASSERT_EQ(::fstat(*fd, &info), 0);
  // The size grows by exactly the nine bytes written, so the line was appended at the far end.
  EXPECT_EQ(info.st_size, kSize + 9);
  ::close(*fd);
}

TEST(OpenLogFile, NamesThePathAsGivenAndTheReason) {
  const TempDir dir;
  const std::string missing = (dir / "missing/zarquel.log").string();
  const std::string directory = dir.path().string();
  // The length has to be given, as the literal would otherwise end at its NUL: 7 letters, the NUL
  // and 4 more characters make 12. Passed on as a C string, the path would name the file "zarquel"
  // instead, so EINVAL is expected and the message keeps the full path.
  const std::string withNul("zarquel\0.log", 12);
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {missing, "open " + missing + ": " + testutil::systemReason(ENOENT)},
      {"", "open : " + testutil::systemReason(ENOENT)},
      {directory, "open " + directory + ": " + testutil::systemReason(EISDIR)},
      {withNul, "open " + withNul + ": " + testutil::systemReason(EINVAL)},
  };
  for (const auto& c : cases) {
    const Result<int> fd = openLogFile(c.path);
    ASSERT_FALSE(fd) << c.path;
    EXPECT_EQ(fd.error().message(), c.expected);
  }
}

TEST(ProbeLogFile, AnswersAsOpeningWouldAndLeavesEverythingAsItWas) {
  const TempDir dir;
  const fs::path existing = dir / "zarquel.log";
  writeFile(existing, "old line\n", 0600);
  const fs::path fifo = dir / "fifo";
  // A blocking open for writing would hang on this FIFO, as nobody reads it. The probe has to
  // answer without waiting and count it as openable.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (dir / "missing/zarquel.log").string();
  const std::string directory = dir.path().string();
  const struct {
    std::string path;
    std::string failure;  // empty: the program could open it
  } cases[] = {
      {existing.string(), ""},
      {(dir / "new.log").string(), ""},
      {fifo.string(), ""},  // no reader: the program would wait for one
      {missing, "open " + missing + ": " + testutil::systemReason(ENOENT)},
      {"", "open : " + testutil::systemReason(ENOENT)},
      {directory, "open " + directory + ": " + testutil::systemReason(EISDIR)},
      {directory + "/", "open " + directory + "/: " + testutil::systemReason(EISDIR)},
      {std::string("zarquel\0.log", 12), "open " + std::string("zarquel\0.log", 12) + ": " + testutil::systemReason(EINVAL)},
  };
  for (const auto& c : cases) {
    const Result<void> probed = probeLogFile(c.path);
    EXPECT_EQ(probed ? "" : probed.error().message(), c.failure) << c.path;
  }
  // Probing must neither truncate an existing file nor leave behind the one it found could be
  // created.
  EXPECT_EQ(readFile(existing), "old line\n");
  EXPECT_FALSE(fs::exists(dir / "new.log"));
}

TEST(SetupLogger, UnopenableFileEndsTheProcessWithStatusOne) {
  const TempDir dir;
  Config config;
  config.Logging.File = (dir / "missing/zarquel.log").string();
  // setupLogger ends the process on failure, so calling it in the parent would take the test
  // runner down with it.
  const ChildOutcome child = runInChild([&config] { (void)setupLogger(config); });
  ASSERT_TRUE(WIFEXITED(child.status)) << "status " << child.status;
  EXPECT_EQ(WEXITSTATUS(child.status), 1);
  EXPECT_EQ(child.err, "Failed to open log file: open " + config.Logging.File + ": " + testutil::systemReason(ENOENT) + "\n");
  EXPECT_EQ(child.out, "");

  config.Logging.File.clear();
  const ChildOutcome empty = runInChild([&config] { (void)setupLogger(config); });
  // 1 << 8 is the raw wait status of a normal exit with code 1, so this one comparison covers both
  // facts.
  EXPECT_EQ(empty.status, 1 << 8);
  EXPECT_EQ(empty.err, "Failed to open log file: open : " + testutil::systemReason(ENOENT) + "\n");
}

TEST(SetupLogger, LogsAtTheConfiguredLevelToStandardOutputAndAppendsToTheFile) {
  const TempDir dir;
  const fs::path path = dir / "zarquel.log";
  writeFile(path, "old line\n", 0600);
  Config config;
  config.Logging.File = path.string();
  config.Logging.Level = "Warn";
  const ChildOutcome child = runInChild([&config] {
    const Logger& logger = setupLogger(config);
    // A wrong minimum becomes exit code 3, which the parent's check of the exit status reports.
    if (logger.minimum() != Level::warn) ::_exit(3);
    logger.info("Current public IP", {{"ip", "203.0.113.7"}});
    logger.warn("Update attempt failed", {{"attempt", 1}});
  });
  ASSERT_TRUE(WIFEXITED(child.status)) << "status " << child.status;
  EXPECT_EQ(WEXITSTATUS(child.status), 0);
  // The real clock is running here, so the timestamp is unknown and the line is checked from both
  // ends around it.
  EXPECT_TRUE(child.out.starts_with(R"({"time":")")) << child.out;
  EXPECT_TRUE(child.out.ends_with(R"(","level":"WARN","msg":"Update attempt failed","attempt":1})"
                                  "\n"))
      << child.out;
  // One newline means one line: the info record fell below the configured minimum.
  EXPECT_EQ(std::count(child.out.begin(), child.out.end(), '\n'), 1);
  // Comparing with the captured output ties the file to the very same line, timestamp included,
  // after its old content.
  EXPECT_EQ(readFile(path), "old line\n" + child.out);
  EXPECT_EQ(modeOf(path), 0600u);
}

// Gives the decimal "device:inode" form in which systemd sets JOURNAL_STREAM.
std::string deviceAndInode(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(IsJournalStream, OnlyTheDeviceAndInodeOfTheDescriptorItself) {
  const Pipe pipe;
  const Pipe other;
  const std::string ours = deviceAndInode(pipe.writeEnd());
  const std::string device = ours.substr(0, ours.find(':'));
  const std::string inode = ours.substr(ours.find(':') + 1);
  EXPECT_TRUE(isJournalStream(pipe.writeEnd(), ours.c_str()));
  // Near misses: another open pipe, either number off by one, a missing part, and extra characters
  // before or after an otherwise correct value.
  const std::string notOurs[] = {
      deviceAndInode(other.writeEnd()),
      device + ":" + std::to_string(std::stoull(inode) + 1),
      std::to_string(std::stoull(device) + 1) + ":" + inode,
      "", ":", device, device + ":", ":" + inode, ours + "x", " " + ours, ours + ":1", "-" + ours,
  };
  for (const std::string& value : notOurs) EXPECT_FALSE(isJournalStream(pipe.writeEnd(), value.c_str())) << value;
  // A null pointer is what getenv returns for an unset variable.
  EXPECT_FALSE(isJournalStream(pipe.writeEnd(), nullptr));
  EXPECT_FALSE(isJournalStream(-1, ours.c_str()));
}

TEST(SetupLogger, PrioritiesOnlyWhenJournalStreamNamesStandardOutput) {
  const TempDir dir;
  const fs::path path = dir / "zarquel.log";
  Config config;
  config.Logging.File = path.string();
  // Kept open throughout the test, so its inode cannot be given to a child's output pipe and match
  // by accident.
  const Pipe elsewhere;
  const std::string elsewhereStream = deviceAndInode(elsewhere.writeEnd());
  for (const bool named : {true, false}) {
    // The log file is opened for appending, so the line of the previous round has to go before the
    // contents are compared.
    fs::remove(path);
    const ChildOutcome child = runInChild([&] {
      // The identity is taken inside the child, where standard output is already the capturing
      // pipe. Setting the variable there also leaves the parent's environment alone.
      const std::string stream = named ? deviceAndInode(STDOUT_FILENO) : elsewhereStream;
      ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
      setupLogger(config).error("DNS update failed", {{"error", "getting current IP: all IP services failed"}});
    });
    ASSERT_EQ(child.status, 0) << named;
    const std::string logged = readFile(path);
    EXPECT_TRUE(logged.ends_with(R"(","level":"ERROR","msg":"DNS update failed","error":"getting current IP: all IP services failed"})"
                                 "\n"))
        << logged;
    // The two destinations differ by the "<3>" of the error level at most, and the file's copy
    // never carries it.
    EXPECT_EQ(child.out, named ? "<3>" + logged : logged);
  }
}

}  // namespace
}  // namespace zarquel
