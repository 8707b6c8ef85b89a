/*
 * Drives an AnswerReader by hand, as a transfer would: request settings first, then header lines,
 * then the body in pieces. A false return from onBody stops the transfer, and the reader's public
 * fields tell why: the limit was passed, decoding failed, or a redirect's body was too long to
 * drain. The tests cover which header block counts, how the limit applies to decoded bytes, when
 * gzip is left alone, and when an answer counts as begun. Each case uses a new reader, as its
 * fields build up over one answer.
 */
#include "http/answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gzipped.h"

namespace zarquel::http {
namespace {

// Feeds `lines` as header lines, each with its CRLF, then `body` in pieces
// of `step` bytes until one is refused. Whether every piece was taken.
bool feed(AnswerReader& reader, const std::vector<std::string>& lines, const std::string& body = "",
          std::size_t step = 7) {
  // An empty string in lines becomes a bare CRLF, which ends a header block.
  for (const std::string& line : lines) reader.onHeaderLine(line + "\r\n");
  for (std::size_t at = 0; at < body.size(); at += step) {
    // substr stops at the end of the body, so the last piece may be shorter than step.
    if (!reader.onBody(std::string_view(body).substr(at, step))) return false;
  }
  return true;
}

// What a request asked for: a body limit, and whether gzip was asked.
struct Asked {
  // Asked{10} changes just this limit and leaves gzip asked for.
  std::size_t maxBodyBytes = 1024;
  bool gzipAsked = true;
};

// Call this before feeding, since the reader applies these settings to the bytes as they arrive.
void ask(AnswerReader& reader, Asked asked = {}) {
  reader.maxBodyBytes = asked.maxBodyBytes;
  reader.gzipAsked = asked.gzipAsked;
}

TEST(AnswerReader, ReadsTheFinalHeaderBlock) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    // Stays 0 when the status line cannot be read; such a block is not complete either, though its
    // headers are still kept.
    long status;
    bool complete;
    std::vector<Header> headers;
  } cases[] = {
      {"a plain block", {"HTTP/1.1 200 OK", "Content-Type: text/plain", "X-A:  padded  ", ""}, 200, true,
       {{"Content-Type", "text/plain"}, {"X-A", "padded"}}},
      {"HTTP/2's status line", {"HTTP/2 204", ""}, 204, true, {}},
      {"informational answers first", {"HTTP/1.1 100 Continue", "X-Early: 1", "", "HTTP/1.1 103 Early Hints", "",
                                       "HTTP/1.1 201 Created", "X-Late: 2", ""},
       201, true, {{"X-Late", "2"}}},
      {"a folded line joins the one before", {"HTTP/1.1 200 OK", "X-A: one", " two", "\tthree", ""}, 200, true,
       {{"X-A", "one two three"}}},
      {"a fold before any header is dropped", {"HTTP/1.1 200 OK", " stray", ""}, 200, true, {}},
      {"a line without a colon is dropped", {"HTTP/1.1 200 OK", "no colon here", "X-A: 1", ""}, 200, true,
       {{"X-A", "1"}}},
      {"an empty name and value are kept", {"HTTP/1.1 200 OK", ": bare", "X-Empty:", ""}, 200, true,
       {{"", "bare"}, {"X-Empty", ""}}},
      {"trailers after the block are not read", {"HTTP/1.1 200 OK", "", "X-Trailer: 1", "HTTP/1.1 500 No", ""}, 200,
       true, {}},
      {"a status that is not three digits", {"HTTP/1.1 2x0 OK", "X-A: 1", ""}, 0, false, {{"X-A", "1"}}},
      {"a status cut short", {"HTTP/1.1 20", ""}, 0, false, {}},
      {"a status line without a space", {"HTTP/1.1", ""}, 0, false, {}},
      {"a block with no status line", {"X-A: 1", ""}, 0, false, {{"X-A", "1"}}},
  };
  for (const auto& c : cases) {
    AnswerReader reader;
    ask(reader);
    feed(reader, c.lines);
    EXPECT_EQ(reader.status, c.status) << c.name;
    EXPECT_EQ(reader.headersComplete, c.complete) << c.name;
    // Fatal, so that the loop below cannot index past the end of reader.headers.
    ASSERT_EQ(reader.headers.size(), c.headers.size()) << c.name;
    for (std::size_t i = 0; i < c.headers.size(); ++i) {
      EXPECT_EQ(reader.headers[i].name, c.headers[i].name) << c.name;
      EXPECT_EQ(reader.headers[i].value, c.headers[i].value) << c.name;
    }
    EXPECT_TRUE(reader.answerBegan) << c.name;
  }
}

TEST(AnswerReader, TakesTheBodyWithinItsLimit) {
  // Ten bytes with the line break. At a limit of 9, fed three at a time, "192", ".0." and "2.1"
  // fit, and the last byte is refused.
  const std::string plain = "192.0.2.1\n";
  const std::string big(5000, 'x');
  const std::vector<std::string> ok{"HTTP/1.1 200 OK", ""};
  const std::vector<std::string> zipped{"HTTP/1.1 200 OK", "Content-Encoding: gzip", ""};
  const std::vector<std::string> moved{"HTTP/1.1 302 Found", "Location: /next", ""};
  const struct {
    const char* name;
    Asked asked;
    std::vector<std::string> lines;
    std::string body;
    bool taken;
    // The exact body when all pieces are taken; otherwise the most that may have been kept.
    std::string kept;
    bool tooLarge;
    // Whether a decoder was set up, not whether it succeeded: the body "not gzip" has both this
    // and decodeError true.
    bool decoded;
    bool decodeError;
  } cases[] = {
      {"a body inside the limit", Asked{}, ok, plain, true, plain, false, false, false},
      {"a body of exactly the limit", Asked{10}, ok, plain, true, plain, false, false, false},
      {"a body one byte over", Asked{9}, ok, plain, false, "192.0.2.1", true, false, false},
      {"a gzip body, decoded", Asked{}, zipped, gzipped(plain), true, plain, false, true, false},
      {"a gzip body not asked for stays as it came", Asked{1024, false}, zipped, "raw", true, "raw", false, false,
       false},
      {"a gzip body that does not decode", Asked{}, zipped, "not gzip", false, "", false, true, true},
      {"a gzip body decoding past the limit is too large, not broken", Asked{100}, zipped, gzipped(big), false,
       std::string(100, 'x'), true, true, false},
      {"a redirect's body is drained, not kept", Asked{}, moved, plain, true, "", false, false, false},
      {"a redirect's body past the drain limit stops the transfer", Asked{},
       moved, std::string(kRedirectBodyDrainBytes + 1, 'r'), false, "", false, false, false},
      {"a redirect without a Location is an answer", Asked{}, {"HTTP/1.1 302 Found", ""}, plain, true, plain,
       false, false, false},
  };
  for (const auto& c : cases) {
    AnswerReader reader;
    ask(reader, c.asked);
    // Pieces of three bytes split even the short gzip streams across calls, so decoding has to
    // carry its state from one piece to the next.
    const bool taken = feed(reader, c.lines, c.body, c.body.size() > 1000 ? 4096 : 3);
    EXPECT_EQ(taken, c.taken) << c.name;
    // A piece is kept whole or not at all: compare what fits in the limit.
    EXPECT_TRUE(std::string_view(c.kept).starts_with(reader.body)) << c.name << ": " << reader.body;
    if (c.taken) {
      EXPECT_EQ(reader.body, c.kept) << c.name;
    }
    EXPECT_LE(reader.body.size(), reader.maxBodyBytes) << c.name;
    EXPECT_EQ(reader.bodyTooLarge, c.tooLarge) << c.name;
    EXPECT_EQ(reader.gzip.has_value(), c.decoded) << c.name;
    EXPECT_EQ(reader.decodeError.has_value(), c.decodeError) << c.name;
  }
}

TEST(AnswerReader, NeitherAHeadAnswerNorADiscardedBodyIsDecoded) {
  const std::vector<std::string> zipped{"HTTP/1.1 200 OK", "Content-Encoding: gzip", ""};
  AnswerReader head;
  ask(head);
  // Set before the headers are fed, because they announce gzip although no body will follow.
  head.headRequest = true;
  EXPECT_TRUE(feed(head, zipped));
  EXPECT_FALSE(head.gzip.has_value());

  AnswerReader discarding;
  // The body is far longer than this limit and is not gzip, yet each piece is taken: discarded
  // bytes are neither counted nor decoded.
  ask(discarding, Asked{4});
  discarding.bodyHandling = BodyHandling::discard;
  EXPECT_TRUE(feed(discarding, zipped, "more than four bytes, not gzip"));
  EXPECT_FALSE(discarding.gzip.has_value());
  EXPECT_EQ(discarding.body, "");
  EXPECT_FALSE(discarding.bodyTooLarge);
}

TEST(AnswerReader, AnyByteOfTheAnswerMarksItBegun) {
  AnswerReader header;
  ask(header);
  EXPECT_FALSE(header.answerBegan);
  // Called directly, because feed would add the missing CRLF.
  header.onHeaderLine("garbage without a line ending");
  EXPECT_TRUE(header.answerBegan);

  AnswerReader body;
  ask(body);
  // A body piece with no header line before it is enough to mark the answer as begun.
  EXPECT_TRUE(body.onBody("x"));
  EXPECT_TRUE(body.answerBegan);
}

}  // namespace
}  // namespace zarquel::http
