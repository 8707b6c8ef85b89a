#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace zarquel {
namespace {

// Hiding a secret: every occurrence, side by side too, and never a second
// pass over what was put in its place.
TEST(ReplaceAll, EveryOccurrenceOnce) {
  struct Case {
    std::string text;
    std::string from;
    std::string to;
    std::string want;
    bool replaced;
  };
  const Case cases[] = {
      {"Bearer tok", "tok", "***", "Bearer ***", true},
      {"xtoktoky", "tok", "***", "x******y", true},
      {"a*b", "*", "***", "a***b", true},
      {"aaa", "aa", "***", "***a", true},
      {"nothing here", "tok", "***", "nothing here", false},
      {"left alone", "", "***", "left alone", false},
      {"same", "same", "same", "same", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.from);
    std::string text = c.text;
    EXPECT_EQ(replaceAll(text, c.from, c.to), c.replaced);
    EXPECT_EQ(text, c.want);
  }
}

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

}  // namespace
}  // namespace zarquel
