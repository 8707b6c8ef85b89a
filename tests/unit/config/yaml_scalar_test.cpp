/*
 * Checks the functions that give a meaning to a single YAML scalar: as a number, a boolean or a
 * null. Each test runs a table of texts through one function and keeps no state between cases. A
 * number result has two parts, the form the text is written in and the value if one fits, so text
 * that is no number can be told from a number that is too large.
 */
#include "config/yaml_scalar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace zarquel::yaml {
namespace {

constexpr auto kInteger = Number::Form::integer;
constexpr auto kFraction = Number::Form::fraction;
constexpr auto kNone = Number::Form::none;
// Its magnitude is one more than kMax, so a reader that parsed the digits as a positive int64 and
// then negated them would lose this value.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A form other than none with no value means a number that cannot be held, such as
// 9223372036854775808 or .inf. Fractions are cut toward zero after the exponent is applied: 15e-1
// is 1.5 and gives 1. A leading zero means octal only if the digits allow it: 017 is 8 + 7 = 15,
// but 019 is 19.
TEST(ReadNumber, IntegersInFourBasesAndTruncatedFractions) {
  const struct {
    std::string_view text;
    Number number;
  } cases[] = {
      {"0", {kInteger, 0}},
      {"42", {kInteger, 42}},
      {"+42", {kInteger, 42}},
      {"-42", {kInteger, -42}},
      {"1_000", {kInteger, 1000}},
      {"0x1F", {kInteger, 31}},
      {"0X1f", {kInteger, 31}},
      {"0o17", {kInteger, 15}},
      {"017", {kInteger, 15}},
      {"019", {kInteger, 19}},
      {"0b101", {kInteger, 5}},
      {"-0b1", {kInteger, -1}},
      {"9223372036854775807", {kInteger, kMax}},
      {"-9223372036854775808", {kInteger, kMin}},
      {"9223372036854775808", {kInteger, std::nullopt}},
      {"0xFFFFFFFFFFFFFFFFF", {kInteger, std::nullopt}},
      {"0x", {kNone, std::nullopt}},
      {"0xG", {kNone, std::nullopt}},
      {"1.5", {kFraction, 1}},
      {"-1.9", {kFraction, -1}},
      {".5", {kFraction, 0}},
      {"1e3", {kFraction, 1000}},
      {"1.5E+2", {kFraction, 150}},
      {"15e-1", {kFraction, 1}},
      {"1e1000000000", {kFraction, std::nullopt}},
      {".inf", {kFraction, std::nullopt}},
      {".NaN", {kFraction, std::nullopt}},
      {"1.", {kFraction, 1}},
      {"", {kNone, std::nullopt}},
      {"_1", {kNone, std::nullopt}},
      {"1e", {kNone, std::nullopt}},
      {"1.2.3", {kNone, std::nullopt}},
      {"12abc", {kNone, std::nullopt}},
      {"five", {kNone, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(readNumber(c.text), c.number) << c.text;
}

TEST(ReadBoolean, TheWordsOfYAML11InThreeCases) {
  const struct {
    std::string_view text;
    // False stands for quoted text. The yes, on and y family still counts when quoted, but true
    // and false do not.
    bool plain;
    std::optional<bool> value;
  } cases[] = {
      {"yes", true, true},    {"Yes", true, true},     {"YES", true, true},    {"yEs", true, std::nullopt},
      {"on", false, true},    {"y", false, true},      {"N", false, false},    {"off", false, false},
      {"true", true, true},   {"True", true, true},    {"true", false, std::nullopt},
      {"false", true, false}, {"FALSE", true, false},  {"false", false, std::nullopt},
      {"", true, std::nullopt}, {"yess", true, std::nullopt}, {"1", true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(readBoolean(c.text, c.plain), c.value) << c.text << " " << c.plain;
}

TEST(IsNullWord, OnlyTheFiveForms) {
  for (const std::string_view text : {"", "~", "null", "Null", "NULL"}) EXPECT_TRUE(isNullWord(text)) << text;
  // The whole text must match one accepted spelling, so mixed case, a doubled tilde and a lone
  // space are refused.
  for (const std::string_view text : {"nULL", "none", " ", "~~", "nil"}) EXPECT_FALSE(isNullWord(text)) << text;
}

}  // namespace
}  // namespace zarquel::yaml
