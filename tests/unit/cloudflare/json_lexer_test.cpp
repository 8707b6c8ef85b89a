/*
 * Tests the lexer one scanning step at a time: a string, a number or a fixed word. Each row builds
 * a new lexer over a body, makes one call and folds the outcome into a Scanned, either the value
 * or the fault's text. Success and failure can then share a table and a single comparison.
 */
#include "cloudflare/json_lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace zarquel {
namespace {

// What one scanning step gives for a body: the decoded string or the
// literal as written, or the fault.
struct Scanned {
  bool ok;
  std::string value;  // the decoded string, the number as written, or the fault's text
  friend bool operator==(const Scanned&, const Scanned&) = default;
};

// GoogleTest finds this overload by the argument's type and uses it to print both sides of a
// failed comparison.
void PrintTo(const Scanned& s, std::ostream* os) { *os << (s.ok ? "ok " : "fault ") << s.value; }

// Taking the fault uses up the lexer, so this is called only after a step has returned false and
// nothing is scanned afterwards.
Scanned fault(JSONLexer& lexer) { return {false, std::move(lexer).takeFault().str()}; }

TEST(JSONLexer, StringsDecodeEscapesAndReadBadUnitsAsReplacement) {
  const struct {
    std::string_view body;
    Scanned scanned;
  } cases[] = {
      {R"("plain")", {true, "plain"}},
      {R"("a\"b\\c\/d\b\f\n\r\t")", {true, "a\"b\\c/d\b\f\n\r\t"}},
      {R"("caf\u00e9 \u00E9")", {true, "caf\u00e9 \u00e9"}},
      {R"("\ud83d\ude00")", {true, "\U0001F600"}},
      {R"("\ud83d x")", {true, "\uFFFD x"}},
      {R"("\ud83d\u0041")", {true, "\uFFFDA"}},
      {R"("\udc00")", {true, "\uFFFD"}},
      {"\"caf\xc3\xa9\"", {true, "caf\u00e9"}},
      {"\"\xff\xc3\"", {true, "\uFFFD\uFFFD"}},
      {"\"\xed\xa0\x80\"", {true, "\uFFFD\uFFFD\uFFFD"}},
      {"\"a\x01\"", {false, "invalid character '\\x01' in string literal"}},
      {R"("\x")", {false, "invalid character 'x' in string escape code"}},
      {R"("\u12G4")", {false, "invalid character 'G' in \\u hexadecimal character escape"}},
      {R"("\'")", {false, "invalid character '\\'' in string escape code"}},
      {R"("open)", {false, "unexpected end of JSON input"}},
      {R"("\u12)", {false, "unexpected end of JSON input"}},
      {R"("\)", {false, "unexpected end of JSON input"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    JSONLexer lexer(c.body);
    // The old content must be gone after a successful step: string() replaces what is there and
    // does not append.
    std::string out = "left over";
    const Scanned got = lexer.string(&out) ? Scanned{true, out} : fault(lexer);
    EXPECT_EQ(got, c.scanned);
    if (c.scanned.ok) {
      // The closing quote has been consumed as well, with nothing left of the body.
      EXPECT_TRUE(lexer.atEnd());
    }
  }
}

TEST(JSONLexer, NumbersAreTakenAsWrittenAndLiteralsExactly) {
  const struct {
    // Scanning stops at the first character that can't continue the number and leaves it unread
    // without a fault: "-0.5e+3," gives "-0.5e+3", and "01" gives just "0". A body that ends where
    // a digit is required is a fault.
    std::string_view body;
    Scanned scanned;
  } numbers[] = {
      {"0", {true, "0"}},
      {"-0.5e+3,", {true, "-0.5e+3"}},
      {"12E7]", {true, "12E7"}},
      {"01", {true, "0"}},
      {"-", {false, "unexpected end of JSON input"}},
      {"-x", {false, "invalid character 'x' in numeric literal"}},
      {"1.", {false, "unexpected end of JSON input"}},
      {"1.x", {false, "invalid character 'x' after decimal point in numeric literal"}},
      {"1e+", {false, "unexpected end of JSON input"}},
      {"1e+}", {false, "invalid character '}' in exponent of numeric literal"}},
  };
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.body);
    JSONLexer lexer(c.body);
    std::string_view literal;
    const Scanned got = lexer.number(literal) ? Scanned{true, std::string(literal)} : fault(lexer);
    EXPECT_EQ(got, c.scanned);
  }
  const struct {
    std::string_view body;
    // The word the caller expects. A body that ends early, as "nul" does, is told apart from a
    // wrong character, whose fault also names the one expected.
    std::string_view word;
    Scanned scanned;
  } literals[] = {
      {"true", "true", {true, ""}},
      {"nul", "null", {false, "unexpected end of JSON input"}},
      {"trUe", "true", {false, "invalid character 'U' in literal true (expecting 'u')"}},
      {"fals\xff", "false", {false, "invalid character '\\xff' in literal false (expecting 'e')"}},
  };
  for (const auto& c : literals) {
    SCOPED_TRACE(c.body);
    JSONLexer lexer(c.body);
    // A word carries no value, so success is recorded with an empty string.
    const Scanned got = lexer.literal(c.word) ? Scanned{true, ""} : fault(lexer);
    EXPECT_EQ(got, c.scanned);
  }
}

}  // namespace
}  // namespace zarquel
