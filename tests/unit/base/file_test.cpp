/*
 * Tests reading a whole file through an open descriptor. The fixture gives each test its own
 * temporary directory, and its helper opens a path, takes the status, runs a hook and only then
 * reads. A test can thus change the file or the descriptor between status and read and compare the
 * text or the error message.
 */
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace zarquel {
namespace {

class FileTest : public ::testing::Test {
 protected:
  FileTest() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zarquel-file-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~FileTest() override { std::filesystem::remove_all(dir_); }

  [[nodiscard]] std::string write(const std::string& name, const std::string& text) const {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // The descriptor variant over `path` opened without blocking, with the
  // status taken before `between` runs.
  static Result<std::string> readOpen(const std::string& path, std::size_t maxBytes,
                                      const std::function<void(int fd)>& between = [](int) {}) {
    // Without O_NONBLOCK, opening the FIFO for reading would wait for a writer that never comes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    EXPECT_GE(fd, 0) << path;
    struct stat st{};
    EXPECT_EQ(::fstat(fd, &st), 0);
    between(fd);
    auto text = readWholeFile(fd, st, maxBytes);
    ::close(fd);
    return text;
  }

  std::string dir_;
};

TEST_F(FileTest, AnOpenFileIsReadWholeFromItsStart) {
  const std::string text(40000, 'z');  // more than one read's buffer
  // With "end" the file has 40003 bytes, exactly the limit passed below.
  const std::string path = write("whole", text + "end");
  // The descriptor's own offset is neither used nor moved.
  const auto read = readOpen(path, 40003, [](int fd) { ASSERT_EQ(::lseek(fd, 100, SEEK_SET), 100); });
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, text + "end");
  EXPECT_EQ(readOpen(write("empty", ""), 0).value(), "");
}

TEST_F(FileTest, AnOpenFileFailsWhereItCannotBeReadWhole) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string shrinking = write("shrinking", std::string(100, 'x'));
  const struct {
    const char* what;
    std::string path;
    std::size_t maxBytes;
    // Runs after fstat: the shrinking file has 100 bytes by its status but 10 when read, which
    // must fail and not return the 10.
    std::function<void(int fd)> between;
    const char* message;
  } cases[] = {
      {"a FIFO", fifo, 1000, [](int) {}, "not a regular file"},
      {"a directory", dir_, 1000000, [](int) {}, "not a regular file"},
      {"one byte over the limit", write("large", std::string(101, 'x')), 100, [](int) {}, "too large"},
      {"cut short after its status was taken", shrinking, 1000,
       [&](int) { std::filesystem::resize_file(shrinking, 10); }, "short read"},
  };
  for (const auto& c : cases) {
    const auto read = readOpen(c.path, c.maxBytes, c.between);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error().message(), c.message) << c.what;
  }
  // The limit is inclusive: 100 bytes pass where 101 failed above.
  EXPECT_TRUE(readOpen(write("at the limit", std::string(100, 'x')), 100).has_value());
}

}  // namespace
}  // namespace zarquel
