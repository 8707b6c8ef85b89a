#include "base/strings.h"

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

}  // namespace
}  // namespace zarquel
