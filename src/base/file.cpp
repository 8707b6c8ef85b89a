#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "base/strings.h"

namespace zarquel {

namespace {

// Appends to `text` what `fd` holds, up to `limit` bytes in all or the end
// of the file: read at the offsets from `from` when given, else from the
// descriptor's own offset (a pipe has no other). 0, or the errno value of
// the read that failed.
int readInto(int fd, std::string& text, std::size_t limit, std::optional<off_t> from) {
  std::array<char, 16384> buffer;
  while (text.size() < limit) {
    const std::size_t want = std::min(buffer.size(), limit - text.size());
    const ssize_t got = from ? ::pread(fd, buffer.data(), want, *from + static_cast<off_t>(text.size()))
                             : ::read(fd, buffer.data(), want);
    if (got > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fileError("open", path, errno));
  std::string text;
  const int code = readInto(fd, text, maxBytes + 1, std::nullopt);
  ::close(fd);
  if (code != 0) return std::unexpected(fileError("read", path, code));
  if (text.size() > maxBytes) return std::unexpected(fileError("read", path, EFBIG));
  return text;
}

Result<std::string> readWholeFile(int fd, const struct stat& st, std::size_t maxBytes) {
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > maxBytes) return fail("too large");
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string text;
  text.reserve(size);
  if (readInto(fd, text, size, 0) != 0 || text.size() != size) return fail("short read");
  return text;
}

}  // namespace zarquel
