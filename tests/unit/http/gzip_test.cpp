/*
 * Checks the gzip decoder and the test that recognises a gzip content encoding. Bodies are
 * compressed by the gzipped helper and run through decode, which folds the text or the failure
 * into one string, so a table can expect either. Each body is fed in several piece sizes, since
 * the outcome must not depend on where the pieces are cut.
 */
#include "http/gzip.h"

#include <gtest/gtest.h>

#include <string>

#include "gzipped.h"

namespace zarquel::http {
namespace {

// Decodes `body` fed in pieces of `step` bytes; the decoded text, or the
// failure's message after "error: ".
std::string decode(const std::string& body, std::size_t step) {
  GzipDecoder decoder;
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += step) {
    // substr stops at the end of the body, so the last piece may be shorter than step.
    const Status fed = decoder.feed(std::string_view(body).substr(at, step), [&out](std::string_view piece) {
      out.append(piece);
      return true;
    });
    if (!fed) return "error: " + fed.error().message();
  }
  // A cut body may pass every feed, as more bytes could still follow, and an empty body is never
  // fed at all, so the end has to be judged here.
  if (Status done = decoder.finish(); !done) return "error: " + done.error().message();
  return out;
}

TEST(GzipDecoder, DecodesEveryMemberAndRefusesACutOrBrokenBody) {
  const std::string text(5000, 'a');
  const std::string one = gzipped("192.0.2.1\n");
  const std::string big = gzipped(text);
  // The cuts rest on the gzip layout: a ten-byte header, the data, then an eight-byte trailer. The
  // zlib stream is built with an explicit length because it holds zero bytes.
  const struct {
    const char* name;
    std::string body;
    std::string decoded;
  } cases[] = {
      {"one member", one, "192.0.2.1\n"},
      {"two members", gzipped("first, ") + gzipped("second"), "first, second"},
      {"an empty member among others", gzipped("a") + gzipped("") + gzipped("b"), "ab"},
      {"a large member", big, text},
      {"an empty body", "", ""},
      {"cut before the trailer", big.substr(0, big.size() - 8), "error: gzip: unexpected EOF"},
      {"cut after the header", one.substr(0, 10), "error: gzip: unexpected EOF"},
      {"a second member cut short", one + one.substr(0, 12), "error: gzip: unexpected EOF"},
      {"junk after a member", one + "junk", "error: gzip: invalid data"},
      {"not gzip at all", "plain text", "error: gzip: invalid data"},
      {"a zlib stream", std::string("\x78\x9c\x4b\x04\x00\x00\x62\x00\x62", 9), "error: gzip: invalid data"},
  };
  for (const auto& c : cases) {
    for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      EXPECT_EQ(decode(c.body, step), c.decoded) << c.name << ", fed " << step << " bytes at a time";
    }
  }
}

TEST(GzipDecoder, ASinkThatStopsStopsTheDecoding) {
  GzipDecoder decoder;
  std::size_t calls = 0;
  const Status fed = decoder.feed(gzipped(std::string(100'000, 'x')), [&calls](std::string_view) {
    ++calls;
    return false;
  });
  // A sink that returns false makes feed fail, and it must not be called again for the text that
  // is left.
  EXPECT_FALSE(fed);
  EXPECT_EQ(calls, 1u);
}

TEST(IsGzipEncoding, GzipAloneInAnyCase) {
  for (const char* yes : {"gzip", "GZIP", "Gzip", " gzip "}) EXPECT_TRUE(isGzipEncoding(yes)) << yes;
  for (const char* no : {"x-gzip", "deflate", "br", "gzip, gzip", "gzip,identity", "identity", "", "gzipped"}) {
    EXPECT_FALSE(isGzipEncoding(no)) << no;
  }
}

}  // namespace
}  // namespace zarquel::http
