/*
 * Checks the PEM and DER reading code, using OpenSSL as the yardstick. The lower layers come
 * first: block names, DER framing, the walk to a certificate's subject, and base64 lines. The
 * later tests run two block readers over the same text through blocksOf, which copies what each
 * reader hands its visitor. Where the plain reader accepts a text, it must give the same blocks as
 * OpenSSL's reader; where it does not, it must answer notPlainForm, so that the text can go to the
 * other one.
 */
#include "http/pem.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "certificates.h"
#include "http/pem_reader.h"

namespace zarquel::http {
namespace {

using namespace fixtures;
using Bytes = std::vector<unsigned char>;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Gives the subject name as DER, with its own tag and length in front, which is the form the
// walk's result is compared with.
Bytes subjectOf(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509_NAME allocates the buffer itself, so it is released with
  // OPENSSL_free below. The name still belongs to the certificate and is not freed.
  const int length = i2d_X509_NAME(X509_get_subject_name(cert), &der);
  Bytes bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

// A block as a reader hands it out, kept past the reader's own buffers.
struct Block {
  std::string name;
  // Set when header lines stand between the BEGIN line and the data.
  bool headers = false;
  Bytes der;
  // Offsets into the text that was read; end is one past the block, so end - start is its length.
  std::size_t start = 0;
  std::size_t end = 0;
  // Compares the offsets too, so two readers agree only if they also place a block at the same
  // range.
  friend bool operator==(const Block&, const Block&) = default;
};

struct Blocks {
  Walk walk = Walk::done;
  std::vector<Block> blocks;
};

// Runs one reader over the text and collects its blocks along with the walk's outcome. The blocks
// gathered before a walk stopped early are kept.
template <typename Reader>
Blocks blocksOf(Reader read, std::string_view text) {
  Blocks out;
  out.walk = read(text, [&](const RawBlock& b) {
    out.blocks.push_back(Block{std::string(b.name), b.headers, Bytes(b.der.begin(), b.der.end()), b.start, b.end});
    // done asks the reader to go on to the next block; another answer would end the walk.
    return Walk::done;
  });
  return out;
}

// Wrapped as objects of one call shape, so that either reader can be passed to blocksOf.
const auto plain = [](std::string_view text, const BlockVisitor& visit) { return plainBlocks(text, visit); };
const auto reader = [](std::string_view text, const BlockVisitor& visit) { return opensslReaderBlocks(text, visit); };

TEST(PemTest, BlockKindsAreOpenSSLsNames) {
  // Names have to match exactly, letter case and trailing spaces included. For keys the ending
  // counts, but only as whole words: "EC PRIVATE KEY" is a key while "XPRIVATE KEY" is not.
  const struct {
    std::string_view name;
    PemBlockKind kind;
  } cases[] = {
      {PEM_STRING_X509, PemBlockKind::certificate},
      {PEM_STRING_X509_OLD, PemBlockKind::certificate},
      {PEM_STRING_X509_TRUSTED, PemBlockKind::certificate},
      {PEM_STRING_X509_CRL, PemBlockKind::revocationList},
      {PEM_STRING_PKCS8INF, PemBlockKind::key},
      {PEM_STRING_ECPRIVATEKEY, PemBlockKind::key},
      {PEM_STRING_RSA, PemBlockKind::key},
      {PEM_STRING_PKCS8, PemBlockKind::key},  // "ENCRYPTED PRIVATE KEY"
      {"XPRIVATE KEY", PemBlockKind::other},
      {"PRIVATE KEYS", PemBlockKind::other},
      {PEM_STRING_PUBLIC, PemBlockKind::other},
      {PEM_STRING_X509_REQ, PemBlockKind::other},
      {"certificate", PemBlockKind::other},
      {"CERTIFICATE ", PemBlockKind::other},
      {"", PemBlockKind::other},
  };
  for (const auto& c : cases) EXPECT_EQ(pemBlockKind(c.name), c.kind) << c.name;
}

TEST(PemTest, DerElementsAreFramedByTheirLengths) {
  const struct {
    const char* what;
    Bytes der;
    // Size of the element's content, without its tag and length octets.
    std::optional<std::size_t> content;  // none: not framed
    // Bytes that must be left over after the element has been taken.
    std::size_t rest = 0;
  } cases[] = {
      {"short length", {0x30, 0x02, 0x05, 0x00, 0xff}, 2, 1},
      {"empty content", {0x05, 0x00}, 0, 0},
      {"one length octet", Bytes{0x04, 0x81, 0x03, 1, 2, 3}, 3, 0},
      {"two length octets", [] {
         // 0x82 says that two length octets follow, and 0x01 0x00 is 256. With four bytes of
         // header and two spare bytes the buffer is 262 long, so 2 remain.
         Bytes b{0x04, 0x82, 0x01, 0x00};
         b.resize(4 + 256 + 2);
         return b;
       }(),
       256, 2},
      {"nothing", {}, std::nullopt},
      {"a tag alone", {0x30}, std::nullopt},
      {"content past the end", {0x30, 0x03, 0x05, 0x00}, std::nullopt},
      {"length octets past the end", {0x30, 0x82, 0x01}, std::nullopt},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}, std::nullopt},
      {"five length octets", {0x04, 0x85, 0, 0, 0, 0, 1, 0xaa}, std::nullopt},
      {"the largest length four octets say", {0x04, 0x84, 0xff, 0xff, 0xff, 0xff, 0}, std::nullopt},
      {"a high tag number", {0x1f, 0x81, 0x00, 0x00}, std::nullopt},
  };
  for (const auto& c : cases) {
    // nextDerElement moves this span past the element it takes, which is why a fresh one is made
    // for each case.
    std::span<const unsigned char> der = c.der;
    const auto element = nextDerElement(der);
    ASSERT_EQ(element.has_value(), c.content.has_value()) << c.what;
    if (!element) {
      // A refusal must leave the span as it was, so the caller can still see where reading
      // stopped.
      EXPECT_EQ(der.size(), c.der.size()) << c.what << ": nothing taken";
      continue;
    }
    EXPECT_EQ(element->tag, c.der[0]) << c.what;
    EXPECT_EQ(element->content.size(), *c.content) << c.what;
    // In the first case the five bytes split into a whole element of four (tag, length and two of
    // content) and a rest of one.
    EXPECT_EQ(element->whole.size() + c.rest, c.der.size()) << c.what;
    // Content and whole must end at the same byte, so whole is the header followed by exactly the
    // content.
    EXPECT_EQ(element->content.data() + element->content.size(), element->whole.data() + element->whole.size())
        << c.what;
    EXPECT_EQ(der.size(), c.rest) << c.what;
  }
}

TEST(PemTest, TheWalkFindsTheSubjectOfACertificate) {
  const Authority root = makeRoot("Zarquel Root A");
  // A copy, so that the changes below leave the root certificate as it was.
  X509Ptr version1(X509_dup(root.cert.get()));
  // Version 1 has no version field: the walk starts at the serial number.
  X509_set_version(version1.get(), 0);
  // The signature covers the version, so the changed certificate is signed anew.
  X509_sign(version1.get(), root.key.get(), EVP_sha256());
  for (X509* cert : {root.cert.get(), version1.get()}) {
    const Bytes der = derOf(cert);
    const SubjectWalk walk = walkToSubject(der);
    EXPECT_TRUE(walk.framed);
    EXPECT_EQ(Bytes(walk.subject.begin(), walk.subject.end()), subjectOf(cert));
  }

  // Cut anywhere, the certificate's own length runs past the end: never
  // framed, and never read past what is there (ASan).
  const Bytes der = derOf(root.cert.get());
  for (std::size_t size = 0; size < der.size(); ++size) {
    // Each cut gets a buffer of its own exact size. A view into the full certificate would let a
    // read past the cut land on valid memory, and ASan would not notice it.
    const Bytes cut(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(walkToSubject(cut).framed) << size;
  }

  // The same bytes with one length or one tag changed.
  const std::size_t tbs = 4;  // the outer header is 0x30 0x82 and two octets
  // These checks back the offset above: 0x82 announces two length octets, which puts the inner
  // sequence at byte 4. A certificate of another size class would shift it and make the changes
  // below hit the wrong bytes.
  ASSERT_EQ(der[0], 0x30);
  ASSERT_EQ(der[1], 0x82);
  ASSERT_EQ(der[tbs], 0x30);
  const auto changed = [&der](std::size_t at, unsigned char value) {
    Bytes b = der;
    b[at] = value;
    return b;
  };
  // A wrong tag leaves the lengths intact, so the bytes still count as framed but yield no
  // subject. A wrong length breaks the framing itself. 0x80 is the indefinite form, and 0x3f has
  // all five low tag bits set, which announces a longer tag.
  const struct {
    const char* what;
    Bytes der;
    bool framed;
  } cases[] = {
      {"not a sequence outside", changed(0, 0x31), true},
      {"not a sequence inside", changed(tbs, 0x31), true},
      {"the inner length past the outer", changed(tbs + 2, static_cast<unsigned char>(der[tbs + 2] + 1)), false},
      {"the inner length indefinite", changed(tbs + 1, 0x80), false},
      {"a high tag number inside", changed(tbs, 0x3f), false},
  };
  for (const auto& c : cases) {
    const SubjectWalk walk = walkToSubject(c.der);
    EXPECT_EQ(walk.framed, c.framed) << c.what;
    // Framed or not, no subject may come out of a changed certificate.
    EXPECT_TRUE(walk.subject.empty()) << c.what;
  }
}

TEST(PemTest, Base64LinesDecodeInWholeGroups) {
  const struct {
    std::string_view line;
    // Carries over from the line before: once padding has been seen, the data is over and a
    // further line is refused.
    bool paddedBefore;
    std::optional<std::string_view> bytes;  // none: refused
    bool paddedAfter;
  } cases[] = {
      {"TWFu", false, "Man", false},
      {"TWFuTWFu", false, "ManMan", false},
      {"TWE=", false, "Ma", true},
      {"TQ==", false, "M", true},
      {"+/+/", false, "\xfb\xff\xbf", false},
      {"", false, std::nullopt, false},
      {"TWF", false, std::nullopt, false},        // a group cut short
      {"TWFuT", false, std::nullopt, false},
      {"TQ=A", false, std::nullopt, false},       // "=" before a character
      {"T===", false, std::nullopt, false},
      {"=AAA", false, std::nullopt, false},
      {"TQ==TWFu", false, std::nullopt, false},   // a group after the padding
      {"TWFu", true, std::nullopt, false},        // a line after the padding
      {"TW-u", false, std::nullopt, false},
      {"TWF\r", false, std::nullopt, false},
      {"TWFu\r", false, std::nullopt, false},
      {"TW u", false, std::nullopt, false},
      {std::string_view("TW\0u", 4), false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Starts empty for each case, so it holds just what this one line added.
    Bytes out;
    bool padded = c.paddedBefore;
    const bool ok = decodeBase64Line(c.line, out, padded);
    EXPECT_EQ(ok, c.bytes.has_value()) << c.line;
    // After a refusal the output and the padding flag are not looked at; only the refusal counts.
    if (!ok || !c.bytes) continue;
    EXPECT_EQ(out, bytesOf(*c.bytes)) << c.line;
    EXPECT_EQ(padded, c.paddedAfter) << c.line;
  }
}

// Two self-made roots in PEM form, made anew for each test. The second is written as a trusted
// certificate, so a bundle of both holds two different block names.
class PemTextTest : public ::testing::Test {
 protected:
  Authority root = makeRoot("Zarquel Root A");
  Authority other = makeRoot("Zarquel Root B");
  std::string a = pem(root.cert.get());
  std::string b = pem(other.cert.get(), true);
};

TEST_F(PemTextTest, ThePlainFormReadsAsOpenSSLsReaderReadsIt) {
  const std::string two = a + b;
  // Text around blocks, other block kinds and other line widths all still count as the plain form,
  // up to 76 characters of base64 per line.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"as tools write it", two},
      {"text before, between and after blocks", "# bundle\n\n" + a + "comment\n" + b + "end\n"},
      {"a key and a block of another kind", a + pemKey(root.key.get()) + pemBlock("PUBLIC KEY", {0x30, 0x00})},
      {"base64 in lines of 76", rewrapped(two, 76)},
      {"base64 in lines of 4", rewrapped(two, 4)},
      {"a block of one group", pemBlock("X509 CRL", {0x30, 0x01, 0x00})},
      {"a block of one padded group", pemBlock("X509 CRL", {0x30})},
      {"nothing", ""},
      {"text alone", "no blocks here\n"},
  };
  for (const auto& c : cases) {
    const Blocks mine = blocksOf(plain, c.text);
    const Blocks theirs = blocksOf(reader, c.text);
    ASSERT_EQ(mine.walk, Walk::done) << c.what;
    ASSERT_EQ(theirs.walk, Walk::done) << c.what;
    // Names, header flags, bytes and offsets must all be equal.
    EXPECT_EQ(mine.blocks, theirs.blocks) << c.what;
    // Each block's range read on its own gives the block again.
    for (const Block& block : mine.blocks) {
      // Only the bytes are compared below, because offsets inside the cut-out piece count from its
      // own start.
      const Blocks alone = blocksOf(reader, std::string_view(c.text).substr(block.start, block.end - block.start));
      ASSERT_EQ(alone.blocks.size(), 1U) << c.what;
      EXPECT_EQ(alone.blocks[0].der, block.der) << c.what;
    }
  }
  // Equal results would also come from two readers that both found nothing, so the count and one
  // name are pinned down here.
  EXPECT_EQ(blocksOf(plain, two).blocks.size(), 2U);
  EXPECT_EQ(blocksOf(plain, two).blocks[1].name, PEM_STRING_X509_TRUSTED);
}

TEST_F(PemTextTest, AnythingElseIsLeftToOpenSSLsReader) {
  const std::string endLine = "-----END CERTIFICATE-----\n";
  const std::string beginLine = "-----BEGIN CERTIFICATE-----\n";
  // The base64 lines with their line feeds. This relies on the text being just one block, with
  // nothing before BEGIN or after END.
  const std::string body = a.substr(beginLine.size(), a.size() - beginLine.size() - endLine.size());
  // Keeps its line feed, so it can be joined with other lines as it is.
  const std::string firstLine = body.substr(0, body.find('\n') + 1);
  // Each text departs from the plain form in one way. "PRIVATE KEY" has eleven letters and spaces
  // like "CERTIFICATE", so comparing lengths alone would miss that END line. Cutting two
  // characters off the body removes the line feed and one base64 character, which leaves a last
  // group of three. Only the last data line may be shorter than the others.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"lines ending in CR LF", replacedAll(a, "\n", "\r\n")},
      {"no line feed after END", a.substr(0, a.size() - 1)},
      {"no END line", beginLine + body},
      {"the END line of another name", beginLine + body + "-----END X509 CRL-----\n"},
      {"the END line of another name as long", beginLine + body + "-----END PRIVATE KEY-----\n"},
      {"an END line with more after it", beginLine + body + "-----END CERTIFICATE----- x\n"},
      {"an END line before any data", beginLine + endLine},
      {"headers", beginLine + "Proc-Type: 4,ENCRYPTED\n\n" + body + endLine},
      {"a data line too long", rewrapped(a, 80)},
      {"a longer line after a shorter one", beginLine + "TWFu\n" + firstLine + endLine},
      {"a line after a short one", beginLine + firstLine + "TWFu\n" + "TWFu\n" + endLine},
      {"a group cut short", beginLine + body.substr(0, body.size() - 2) + "\n" + endLine},
      {"a line of wrong padding", beginLine + "TQ=A\n" + endLine},
      {"data after the padding", beginLine + "TQ==\nTWFu\n" + endLine},
      {"a block name in lower case", replacedAll(a, "CERTIFICATE", "certificate")},
      {"an empty block name", "-----BEGIN -----\nTWFu\n-----END -----\n"},
      {"dashes between blocks", a + "----- not a block -----\n" + b},
      {"a long line between blocks", a + std::string(201, 'x') + "\n" + b},
      {"a BEGIN line with no line feed", a + "-----BEGIN CERTIFICATE-----"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blocksOf(plain, c.text).walk, Walk::notPlainForm) << c.what;
  }
  // OpenSSL's reader takes some of them as they are: the plain reader need
  // not, since the text then goes to it.
  EXPECT_EQ(blocksOf(plain, a + std::string(200, 'x') + "\n" + b).walk, Walk::done) << "the longest line it takes";
  // A text the plain reader turned down is still read in full by OpenSSL's reader, and gives the
  // same certificate.
  const Blocks crlf = blocksOf(reader, replacedAll(a, "\n", "\r\n"));
  ASSERT_EQ(crlf.walk, Walk::done);
  ASSERT_EQ(crlf.blocks.size(), 1U);
  EXPECT_EQ(crlf.blocks[0].der, derOf(root.cert.get()));
  // The data under the headers is the ordinary certificate body, so the flag has to come from the
  // header lines and not from the bytes.
  const Blocks headers = blocksOf(reader, beginLine + "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n" + body + endLine);
  ASSERT_EQ(headers.blocks.size(), 1U);
  EXPECT_TRUE(headers.blocks[0].headers);
}

TEST_F(PemTextTest, AVisitorsAnswerEndsTheWalk) {
  for (const Walk answer : {Walk::broken, Walk::notIndexable}) {
    // Counts over both readers. The text has two blocks, so a total of 2 means that each reader
    // stopped after its first.
    int seen = 0;
    const BlockVisitor visit = [&](const RawBlock&) {
      ++seen;
      return answer;
    };
    EXPECT_EQ(plainBlocks(a + b, visit), answer);
    EXPECT_EQ(opensslReaderBlocks(a + b, visit), answer);
    EXPECT_EQ(seen, 2);
  }
}

}  // namespace
}  // namespace zarquel::http
