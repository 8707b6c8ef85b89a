// An answer's header lines and body, as a peer sends them, never make the
// reader keep more than its limit, keep a body it was not asked for, or
// report a header block complete without a final status. The first two
// bytes choose what was asked (gzip, HEAD, a discarded body, the limit and
// the size of the pieces); the rest is header lines up to a NUL, then the
// body.
#include <algorithm>

#include "fuzz_support.h"
#include "http/answer.h"

using namespace zarquel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  http::AnswerReader reader;
  reader.gzipAsked = (data[0] & 1) != 0;
  reader.headRequest = (data[0] & 2) != 0;
  reader.bodyHandling = (data[0] & 4) != 0 ? http::BodyHandling::discard : http::BodyHandling::read;
  reader.maxBodyBytes = static_cast<std::size_t>(data[1]) * 16;
  const std::size_t step = static_cast<std::size_t>(data[0] >> 3) + 1;
  const std::string_view text = fuzz::asText(data + 2, size - 2);
  const std::size_t nul = std::min(text.find('\0'), text.size());
  std::string_view lines = text.substr(0, nul);
  const std::string_view body = text.substr(std::min(nul + 1, text.size()));

  while (!lines.empty()) {
    const std::size_t feed = std::min(lines.find('\n'), lines.size() - 1);
    reader.onHeaderLine(lines.substr(0, feed + 1));
    lines.remove_prefix(feed + 1);
  }
  if (reader.headersComplete) ZQ_FUZZ_CHECK(reader.status > 0 && reader.status <= 999 && reader.status / 100 != 1);
  std::size_t fed = 0;
  while (fed < body.size()) {
    const std::string_view piece = body.substr(fed, step);
    fed += piece.size();
    if (!reader.onBody(piece)) break;
  }
  ZQ_FUZZ_CHECK(reader.body.size() <= reader.maxBodyBytes);
  if (reader.bodyTooLarge) ZQ_FUZZ_CHECK(!reader.decodeError);
  if (reader.redirect || reader.bodyHandling == http::BodyHandling::discard) ZQ_FUZZ_CHECK(reader.body.empty());
  // Undecoded, the body kept is the start of the bytes sent.
  if (!reader.gzip) ZQ_FUZZ_CHECK(body.starts_with(reader.body));
  if (reader.gzip) ZQ_FUZZ_CHECK(reader.gzipAsked && !reader.headRequest && !reader.redirect);
  return 0;
}
