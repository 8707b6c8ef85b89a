/*
 * Checks strict UTF-8 decoding and the white space trimming that goes with it. decodeAt reads one
 * code point at a given byte position and reports its value, its length and whether it was valid.
 * isWhiteSpace classifies a code point, and trimWhiteSpace strips such characters from both ends
 * while leaving bytes that do not decode.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace zarquel::utf8 {
namespace {

struct DecodeCase {
  const char* name;
  std::string_view text;
  Decoded expected;
};

TEST(Utf8, DecodeAtAcceptsOnlyShortestFormsOfScalarValues) {
  // A bad sequence has length 1 however many bytes it seems to span, so a caller can step over one
  // byte and try again. For E2 82 "A" that way reaches the "A" after two steps instead of
  // swallowing it.
  const DecodeCase cases[] = {
      {"ascii", "A", {U'A', 1, true}},
      {"two bytes", "\xc3\xa9", {0xE9, 2, true}},
      {"smallest two bytes", "\xc2\x80", {0x80, 2, true}},
      {"three bytes", "\xe2\x80\xa8", {0x2028, 3, true}},
      {"last before surrogates", "\xed\x9f\xbf", {0xD7FF, 3, true}},
      {"four bytes", "\xf0\x9f\x98\x80", {0x1F600, 4, true}},
      {"largest", "\xf4\x8f\xbf\xbf", {0x10FFFF, 4, true}},
      {"overlong two bytes", "\xc0\x80", {0, 1, false}},
      {"overlong two bytes C1", "\xc1\xbf", {0, 1, false}},
      {"overlong three bytes", "\xe0\x80\x80", {0, 1, false}},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", {0, 1, false}},
      {"surrogate", "\xed\xa0\x80", {0, 1, false}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", {0, 1, false}},
      {"lead F5", "\xf5\x80\x80\x80", {0, 1, false}},
      {"byte FF", "\xff", {0, 1, false}},
      {"lone continuation", "\x80", {0, 1, false}},
      {"truncated at end", "\xe2\x82", {0, 1, false}},
      {"truncated before ASCII", "\xe2\x82" "A", {0, 1, false}},
      {"continuation missing", "\xc3" "A", {0, 1, false}},
  };
  for (const auto& c : cases) {
    const Decoded got = decodeAt(c.text, 0);
    EXPECT_EQ(got.valid, c.expected.valid) << c.name;
    EXPECT_EQ(got.length, c.expected.length) << c.name;
    // The code point counts for valid input alone; the 0 in the bad rows is a filler and is not
    // compared.
    if (c.expected.valid) {
      EXPECT_EQ(got.codepoint, c.expected.codepoint) << c.name;
    }
  }
}

TEST(Utf8, DecodeAtStartsAtTheGivenPosition) {
  // Byte 0 is "a", bytes 1 and 2 are U+00E9, and byte 3 is a lead byte with nothing after it.
  const std::string_view text = "a\xc3\xa9\xe2";
  EXPECT_EQ(decodeAt(text, 1).codepoint, char32_t{0xE9});
  EXPECT_EQ(decodeAt(text, 1).length, 2u);
  EXPECT_FALSE(decodeAt(text, 2).valid) << "a continuation byte on its own";
  EXPECT_FALSE(decodeAt(text, 3).valid) << "a lead byte at the very end";
}

TEST(Utf8, WhiteSpaceIsExactlyTheUnicodeWhiteSpaceSet) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2005,
                            0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t c : white) EXPECT_TRUE(isWhiteSpace(c)) << std::hex << static_cast<unsigned>(c);

  // Mostly direct neighbours of the white space ranges, to catch a bound that is off by one.
  // U+180E, U+200B, U+2060 and U+FEFF look blank or have no width but lack the property.
  const char32_t notWhite[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, U'a', 0x84, 0x86, 0x9F, 0xA1,
                               0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x2060, 0x3001, 0xFEFF};
  for (const char32_t c : notWhite) EXPECT_FALSE(isWhiteSpace(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Utf8, TrimRemovesWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {" 203.0.113.7\n", "203.0.113.7"},
      {"\t\r\n 203.0.113.7 \r\n", "203.0.113.7"},
      {"\u00a0\u3000203.0.113.7\u2028\u0085", "203.0.113.7"},
      {"203.0.113.7 x", "203.0.113.7 x"},
      {"", ""},
      {" \n\u2003 ", ""},
      {"\ufeff203.0.113.7", "\ufeff203.0.113.7"},
      {"203.0.113.7\u180e", "203.0.113.7\u180e"},
      {" \xff 1", "\xff 1"},
      {"1 \xff", "1 \xff"},
      {"1 \xe2\x80", "1 \xe2\x80"},
      {std::string_view("\0 1", 3), std::string_view("\0 1", 3)},
  };
  // Trimming stops at the first byte that is not white space, a malformed one included. In "1
  // \xe2\x80" the cut-off sequence at the end therefore stays, and so does the space before it. A
  // NUL is kept too, which is why that row gives its length.
  for (const auto& c : cases) {
    EXPECT_EQ(trimWhiteSpace(c.text), c.expected) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace zarquel::utf8
