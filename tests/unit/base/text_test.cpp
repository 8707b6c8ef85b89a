/*
 * Tests a text that remembers for each byte whether the program or the peer wrote it, and in which
 * form it is to be written. Slices and appends carry these origins along. When the text is shown,
 * secrets are searched in the bytes before any form is applied, the peer's bytes of each match
 * become stars, and the forms are applied to what is left.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarquel {
namespace {

TEST(Text, KeepsEachBytesOriginThroughSlicesAndAppends) {
  Text text("own ");
  text.peer("pe").peer("er").own(" own");
  EXPECT_EQ(text.str(), "own peer own");
  // Parts are half-open byte ranges: "own " is 0 to 4, "peer" 4 to 8, " own" 8 to 12.
  const std::vector<Text::Part> parts = text.parts();
  ASSERT_EQ(parts.size(), 3U);
  EXPECT_TRUE(parts[1].peer);
  EXPECT_EQ(parts[1].begin, 4U);
  EXPECT_EQ(parts[1].end, 8U) << "touching peer runs are one run";
  // Bytes 2 up to 6 are "n pe", of which the first two are the program's.
  EXPECT_EQ(text.slice(2, 6).shown({"n", "e"}), "n p***") << "the own n kept, the peer's e hidden";
  EXPECT_EQ(text.slice(5).shown({"e"}), "******r own");
  Text joined("[");
  joined.append(text).own("]");
  // Both words are given as secrets, yet only the peer's run is starred, so append kept the
  // origins.
  EXPECT_EQ(joined.shown({"own", "peer"}), "[own *** own]");
}

// A form receives a run of bytes and appends its version to out, which may already hold earlier
// text.
void upperForm(std::string_view bytes, std::string& out) {
  for (const char c : bytes) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
}

void bracketForm(std::string_view bytes, std::string& out) { out.append("<").append(bytes).append(">"); }

// A secret is found in the bytes as the peer sent them, whatever form they
// are written in; an occurrence is hidden where it holds a peer's byte, and
// only there.
TEST(Text, HidesInTheBytesAsTheyCameThenWritesEachForm) {
  const struct {
    const char* what;
    // The number after a form is the byte where it starts: in "x ab" a start of 3 covers only "b",
    // giving "x a<b>".
    Text text;
    // Matches that overlap merge into one "***", while touching ones keep one each. In "abcd" the
    // secret "bc" is found although its "c" is written in upper case.
    std::vector<std::string> secrets;
    const char* shown;
  } cases[] = {
      {"a form applies to what is left", Text::fromPeer("abcabd").writtenAs(upperForm), {"bc"}, "A***ABD"},
      {"forms apply in the order given", Text::fromPeer("ab").writtenAs(upperForm).writtenAs(bracketForm), {},
       "<AB>"},
      {"a form on part of the text", Text("x ").peer("ab").writtenAs(bracketForm, 3), {}, "x a<b>"},
      {"an occurrence across forms is one", Text::fromPeer("abcd").writtenAs(upperForm, 2), {"bc"}, "a***D"},
      {"the program's words are never hidden", Text("certificate name ").peer("a.test"), {"a"},
       "certificate name ***.test"},
      {"an occurrence the program's words begin hides the peer's part", Text("id-").peer("tok rest"),
       {"id-tok"}, "id-*** rest"},
      {"and does not keep an overlapping one from being hidden", Text("a").peer("aa"), {"aa"}, "a***"},
      {"percent escapes in peer text are read decoded", Text::fromPeer("/r/%74%6F%6b?x=%74ok"), {"tok"},
       "/r/***?x=***"},
      {"an escape is hidden whole", Text::fromPeer("a%20b%2"), {" b"}, "a***%2"},
      {"the program's escapes are not decoded", Text("/r/%74").peer("ok"), {"tok"}, "/r/%74ok"},
      {"what is not an escape stays", Text::fromPeer("%zz%"), {"%zz"}, "***%"},
      {"overlapping occurrences of two secrets are one", Text::fromPeer("xabcx"), {"ab", "bc"}, "x***x"},
      {"overlapping occurrences of one secret are one", Text::fromPeer("xaaax"), {"aa"}, "x***x"},
      {"occurrences side by side stay two", Text::fromPeer("xtoktoky"), {"tok"}, "x******y"},
      {"a second secret is not looked for in the stars", Text::fromPeer("tok*"), {"tok", "*"}, "******"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text.shown(c.secrets), c.shown) << c.what;
  // raw() gives the bytes without their forms, str() with them.
  EXPECT_EQ(Text::fromPeer("ab").writtenAs(upperForm).raw(), "ab");
  EXPECT_EQ(Text::fromPeer("ab").writtenAs(upperForm).str(), "AB");

  // A chain is searched as one text.
  const Error cause(Text::fromPeer("k rest"));
  // The match "to: k" starts in the wrapping text and ends in the cause. The ": " between them is
  // the program's and stays, which splits the stars in two.
  EXPECT_EQ(Error::wrap(Text("get ").peer("to"), cause).hiding("to: k").message(), "get ***: *** rest");
}

}  // namespace
}  // namespace zarquel
