/*
 * Inflates a gzip body piece by piece through zlib and hands the output on in blocks of at most 16
 * KiB. The zlib stream and the flags in State carry over from one feed to the next, so a member
 * may be split anywhere between pieces. Feed the pieces in order, then call finish, which alone
 * can tell a complete body from one cut short.
 */
#include "http/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>

#include "base/strings.h"

namespace zarquel::http {

namespace {

// 15 window bits, plus 16: a gzip header and trailer, never zlib or raw.
constexpr int kGzipWindowBits = 15 + 16;

}  // namespace

bool isGzipEncoding(std::string_view contentEncoding) {
  return equalsIgnoringAsciiCase(trimBlanks(contentEncoding), "gzip");
}

struct GzipDecoder::State {
  z_stream stream{};
  bool ready = false;
  bool inMember = false;  // a member has begun and not yet ended
  bool failed = false;
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
  state_->ready = inflateInit2(&state_->stream, kGzipWindowBits) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (state_->ready) inflateEnd(&state_->stream);
}

Status GzipDecoder::feed(std::string_view compressed, const Sink& sink) {
  State& s = *state_;
  if (!s.ready) return fail("out of memory");
  if (s.failed) return fail("gzip: invalid data");
  std::array<unsigned char, 16 * 1024> out;
  while (!compressed.empty()) {
    // A byte after a member's trailer starts the next member.
    if (!s.inMember) {
      // Z_STREAM_END leaves the stream finished, so it must be reset before zlib reads another
      // header.
      if (inflateReset(&s.stream) != Z_OK) return fail("out of memory");
      s.inMember = true;
    }
    // avail_in is a uInt, so a longer piece goes in over several rounds of the outer loop.
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(compressed.size(), UINT_MAX));
    s.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    s.stream.avail_in = chunk;
    int rc = Z_OK;
    // Runs on while input is left or the output block came back full, since zlib may then hold
    // more; an extra call with nothing to give returns Z_BUF_ERROR, which is no failure here.
    do {
      s.stream.next_out = out.data();
      s.stream.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&s.stream, Z_NO_FLUSH);
      if (rc == Z_MEM_ERROR) return fail("out of memory");
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        s.failed = true;
        return fail("gzip: invalid data");
      }
      const std::size_t produced = out.size() - s.stream.avail_out;
      if (produced > 0 && !sink(std::string_view(reinterpret_cast<const char*>(out.data()), produced))) {
        return fail("stopped");
      }
    } while (rc == Z_OK && (s.stream.avail_in > 0 || s.stream.avail_out == 0));
    const std::size_t consumed = chunk - s.stream.avail_in;
    if (rc == Z_STREAM_END) {
      s.inMember = false;
    } else if (consumed == 0) {
      s.failed = true;  // no progress on input that is there: never loop on it
      return fail("gzip: invalid data");
    }
    compressed.remove_prefix(consumed);
  }
  return {};
}

Status GzipDecoder::finish() const {
  if (!state_->ready) return fail("out of memory");
  if (state_->failed) return fail("gzip: invalid data");
  if (state_->inMember) return fail("gzip: unexpected EOF");
  return {};
}

}  // namespace zarquel::http
