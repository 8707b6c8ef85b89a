/*
 * Compares the exact JSON text written for strings and for flat objects. The string tests put the
 * same input through the escaping rule sets for request bodies, log lines and findings. The object
 * tests chain members onto a writer and then finish it, which pins down member order, the absence
 * of spaces and the escaping of keys.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

namespace zarquel::json {
namespace {

// Starts from an empty string, so the result is the whole literal with the quotation marks that
// appendString adds.
std::string quoted(std::string_view text, Escaping escaping) {
  std::string out;
  appendString(out, text, escaping);
  return out;
}

// Both rule sets side by side, so every difference between them is visible
// in one row.
TEST(JsonString, EscapesForRequestBodiesAndForLogLines) {
  const struct {
    const char* name;
    // Some literals are split, as in "a\xff" "b", because a hex escape would otherwise take the
    // following letter as another digit.
    std::string_view text;
    std::string_view body;
    std::string_view logLine;
  } cases[] = {
      {"plain", "home.example.com", R"("home.example.com")", R"("home.example.com")"},
      {"empty", "", R"("")", R"("")"},
      {"quote", R"(say "hi")", R"("say \"hi\"")", R"("say \"hi\"")"},
      {"backslash", R"(C:\dir)", R"("C:\\dir")", R"("C:\\dir")"},
      {"line feed, return, tab", "a\nb\rc\td", R"("a\nb\rc\td")", R"("a\nb\rc\td")"},
      {"backspace", "a\bb", R"("a\bb")", R"("a\u0008b")"},
      {"form feed", "a\fb", R"("a\fb")", R"("a\u000cb")"},
      {"escape", "\x1b[31m", R"("\u001b[31m")", R"("\u001b[31m")"},
      {"NUL and 0x1F", std::string_view("\0\x1f", 2), R"("\u0000\u001f")", R"("\u0000\u001f")"},
      {"markup characters", "<&>", R"("\u003c\u0026\u003e")", R"("<&>")"},
      {"DEL", "\x7f", "\"\x7f\"", "\"\x7f\""},
      {"e acute", "caf\xc3\xa9", "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
      {"emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},
      {"line and paragraph separators", "a\u2028b\u2029", R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      {"invalid byte", "a\xff" "b", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"one replacement per invalid byte", "\xe2\x82" "A\xc0\x80", R"("\ufffd\ufffdA\ufffd\ufffd")",
       R"("\ufffd\ufffdA\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.text, Escaping::requestBody), c.body) << c.name;
    EXPECT_EQ(quoted(c.text, Escaping::logLine), c.logLine) << c.name;
  }
}

// Findings take the request body's rules and never write an invisible
// control raw.
TEST(JsonString, FindingsEscapeInvisibleControls) {
  const struct {
    std::string_view text;
    // U+202F, U+2065 and U+206A lie directly beside the escaped ranges U+202A to U+202E and U+2066
    // to U+2069, and they stay raw: a range widened by one would fail here.
    std::string_view findings;
  } cases[] = {
      {"<a\t\x1b>", R"("\u003ca\t\u001b\u003e")"},
      {"\u0085\u009b", R"("\u0085\u009b")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"x\u202a\u202e\u2066\u2069y", R"("x\u202a\u202e\u2066\u2069y")"},
      {"\u00a0\u202f\u2065\u206a\u00e9", "\"\u00a0\u202f\u2065\u206a\u00e9\""},
      {"a\xff", R"("a\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.text, Escaping::findings), c.findings) << c.text;
  }
}

TEST(JsonString, PlainAppendUsesTheRequestBodyRulesAndKeepsWhatIsThere) {
  std::string out = "x=";
  // With no rule set named the request body's applies: \f keeps its short form and the angle
  // brackets are escaped. The "x=" shows that the text is appended.
  appendString(out, "<\f>");
  EXPECT_EQ(out, R"(x="\u003c\f\u003e")");
}

TEST(ObjectWriter, WritesOneCompactObjectInTheOrderGiven) {
  ObjectWriter writer;
  writer.add("content", "192.0.2.1")
      .add("name", "home")
      .add("proxied", false)
      .add("ttl", std::int64_t{300})
      .add("type", "A");
  // finish() is called on an rvalue, so the writer counts as used up and is not touched again.
  const std::string body = std::move(writer).finish();
  EXPECT_EQ(body, R"({"content":"192.0.2.1","name":"home","proxied":false,"ttl":300,"type":"A"})");
  EXPECT_EQ(body.size(), 74u);
}

TEST(ObjectWriter, EscapesKeysAndValuesAndWritesEveryValueKind) {
  ObjectWriter writer;
  // The smallest 64-bit value is built by subtraction, since 9223372036854775808 without its sign
  // does not fit the type.
  writer.add("a<b", std::string_view("x\"y")).add("on", true).add("n", std::int64_t{-9'223'372'036'854'775'807 - 1});
  const std::string body = std::move(writer).finish();
  EXPECT_EQ(body, R"({"a\u003cb":"x\"y","on":true,"n":-9223372036854775808})");
  EXPECT_EQ(ObjectWriter().finish(), "{}");
}

}  // namespace
}  // namespace zarquel::json
