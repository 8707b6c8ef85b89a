/*
 * Runs tables of raw bytes through the escaping functions and compares the exact text that comes
 * out. The terminal and one-line forms keep readable UTF-8 and escape controls, direction marks
 * and invalid bytes. The ASCII form replaces bytes instead of escaping them, and the two quoted
 * forms append to a string the caller holds.
 */
#include "base/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zarquel {
namespace {

// What a terminal would obey, or would use to reorder the line, is written
// escaped; other text, non-ASCII included, stands as it is.
TEST(EscapedForTerminal, EscapesControlsAndBytesThatAreNotUTF8) {
  const struct {
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {"home.example.com", "home.example.com"},
      {"a\nb\tc\x1b[2J\x7f", "a\\x0ab\\x09c\\x1b[2J\\x7f"},
      {std::string_view("\0", 1), "\\x00"},
      {"\u0085\u009b", "\\u0085\\u009b"},
      {"\u2028\u2029", "\\u2028\\u2029"},
      {"abc\u202edef\u2066\u2069", "abc\\u202edef\\u2066\\u2069"},
      {"caf\u00e9 \u00a0\u202f\U0001F600", "caf\u00e9 \u00a0\u202f\U0001F600"},
      {"\x9b" "1m\xc2", "\\x9b1m\\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapedForTerminal(c.text), c.shown) << c.text;
}

// A message line: the terminal's rule but for the names of a line feed and
// a tab, and cut after the limit in characters, not bytes.
TEST(EscapedForOneLine, EscapesAsForATerminalNamesTwoControlsAndCuts) {
  const struct {
    std::string_view text;
    // Counts characters of the input, not of the escaped output: three line feeds with limit 1
    // give "\n...". The dots come on top of the limit and only after a cut, so "abc" with 3 stays
    // whole.
    std::size_t limit;
    std::string_view shown;
  } cases[] = {
      {"home.example.com", 40, "home.example.com"},
      {"a\nb\tc\r\x1b\x7f", 40, "a\\nb\\tc\\x0d\\x1b\\x7f"},
      {"\u0085\u202e", 40, "\\u0085\\u202e"},
      {"\xff\xc3", 40, "\\xff\\xc3"},
      {"abcdef", 3, "abc..."},
      {"abc", 3, "abc"},
      {"\u00e9\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9..."},
      {"\n\n\n", 1, "\\n..."},
      {"", 0, ""},
      {"x", 0, "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(escapedForOneLine(c.text, c.limit), c.shown) << c.text;
}

TEST(PrintableAsciiOnly, ReplacesEveryOtherByteAndCutsInBytes) {
  const struct {
    std::string_view text;
    // Counts bytes here, and a two-byte "é" becomes two question marks.
    std::size_t limit;
    std::string_view shown;
  } cases[] = {
      {"192.0.2.1", 255, "192.0.2.1"},
      {"a\nb=c\x7f", 255, "a?b=c?"},
      {"caf\u00e9", 255, "caf??"},
      {"abcdef", 4, "abcd..."},
      {"abcd", 4, "abcd"},
  };
  for (const auto& c : cases) EXPECT_EQ(printableAsciiOnly(c.text, c.limit), c.shown) << c.text;
}

TEST(QuotedForms, DoubleKeepsValidUTF8AndSingleKeepsOnlyPrintableAscii) {
  const struct {
    std::string_view bytes;
    // Escapes the double quote, uses short names such as \n and keeps valid UTF-8; the single form
    // escapes the other quote and writes controls in hex. Overlong, surrogate and out-of-range
    // sequences are escaped byte by byte in both.
    std::string_view doubleQuoted;
    std::string_view singleQuoted;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"\"'\\", "\\\"'\\\\", "\"\\'\\\\"},
      {"\a\b\f\n\r\t\v\x01\x7f", "\\a\\b\\f\\n\\r\\t\\v\\x01\\x7f",
       "\\x07\\x08\\x0c\\x0a\\x0d\\x09\\x0b\\x01\\x7f"},
      {"h\xc3\xa4", "h\xc3\xa4", "h\\xc3\\xa4"},
      {"\xed\xa0\x80\xff", "\\xed\\xa0\\x80\\xff", "\\xed\\xa0\\x80\\xff"},
      {"\xe0\x80\x80\xf4\x90\x80\x80", "\\xe0\\x80\\x80\\xf4\\x90\\x80\\x80",
       "\\xe0\\x80\\x80\\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The "<" already there shows that the form is appended and brings no quotation marks of its
    // own.
    std::string doubled = "<";
    appendDoubleQuotedForm(c.bytes, doubled);
    EXPECT_EQ(doubled, "<" + std::string(c.doubleQuoted));
    std::string single = "<";
    appendSingleQuotedForm(c.bytes, single);
    EXPECT_EQ(single, "<" + std::string(c.singleQuoted));
  }
}

}  // namespace
}  // namespace zarquel
