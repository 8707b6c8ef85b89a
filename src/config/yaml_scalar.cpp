/*
 * Decides what a scalar's text means: a null or boolean word, a number, or text. readNumber takes
 * off the sign, tries the base prefixes and whole integers, and leaves the rest to readFraction;
 * both work on an unsigned magnitude and let withSign apply the sign last. A recognised form with
 * an empty value is a number that has no signed 64-bit value, while Form::none means not a number.
 * scalarKindOf looks at the form alone, so an integer too large to hold is still an integer. No
 * state is kept between calls.
 */
#include "config/yaml_scalar.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/strings.h"

namespace zarquel::yaml {

namespace {

// Whether `c` is a digit of `base` (2, 8, 10 or 16).
bool isDigitOfBase(char c, int base) {
  const int value = hexDigitValue(c);
  return value >= 0 && value < base;
}

// The digits of `text` without its underscores, or nothing when `text`
// holds anything else or no digit at all.
std::optional<std::string> digitsOf(std::string_view text, int base) {
  // Underscores are dropped wherever they stand: "1__0_" gives "10", while "_" alone leaves no
  // digit and gives nothing.
  std::string digits;
  for (const char c : text) {
    if (isDigitOfBase(c, base)) {
      digits += c;
    } else if (c != '_') {
      return std::nullopt;
    }
  }
  if (digits.empty()) return std::nullopt;
  return digits;
}

// Empty when the value does not fit in 64 unsigned bits.
std::optional<std::uint64_t> accumulate(std::string_view digits, int base) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto radix = static_cast<std::uint64_t>(base);
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(hexDigitValue(c));
    // Tested before multiplying, because an unsigned overflow would wrap silently. In base 10,
    // 1844674407370955161 may still take a 5, which gives exactly 2^64 - 1, but not a 6.
    if (value > (kMax - digit) / radix) return std::nullopt;
    value = value * radix + digit;
  }
  return value;
}

std::optional<std::int64_t> withSign(std::optional<std::uint64_t> magnitude, bool negative) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!magnitude) return std::nullopt;
  if (!negative) {
    if (*magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMax + 1) return std::nullopt;
  // A magnitude of 2^63 is valid only when negative. It has its own case because negating it as a
  // signed value would overflow.
  if (*magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

// The integer part of the decimal number digits[0..point).digits[point..],
// worked out on the digits themselves so that no rounding creeps in.
std::optional<std::uint64_t> integerPart(std::string_view digits, std::int64_t point) {
  // Each zero removed moves the point one place left, so the value stays the same: "0.05e2"
  // arrives as "005" with point 3 and becomes "5" with point 1, which is 5.
  while (!digits.empty() && digits.front() == '0') {
    digits.remove_prefix(1);
    --point;
  }
  // Zero stays zero under any exponent, and a point at or before the first digit means a value
  // below 1, truncated to 0. This comes before the length test so that "0e999" gives 0 and not out
  // of range.
  if (digits.empty() || point <= 0) return 0;
  // The first digit is now non-zero, so more than 20 whole digits cannot fit in 64 bits. The test
  // also bounds the zeros appended below.
  if (point > std::numeric_limits<std::uint64_t>::digits10 + 1) return std::nullopt;
  const auto length = static_cast<std::size_t>(point);
  std::string whole(digits.substr(0, length));
  // The exponent may reach past the written digits: "1.5e3" is "15" with point 4, padded to
  // "1500". With fewer whole digits than written, substr has already cut off the fraction.
  whole.append(length - whole.size(), '0');
  return accumulate(whole, 10);
}

// The run [0-9_]* at the front of `text`, taken off it.
std::string_view takeDecimalRun(std::string_view& text) {
  std::size_t at = 0;
  while (at < text.size() && (isDigitOfBase(text[at], 10) || text[at] == '_')) ++at;
  const std::string_view run = text.substr(0, at);
  text.remove_prefix(at);
  return run;
}

Number readFraction(std::string_view text, bool negative) {
  using Form = Number::Form;
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == ".nan" || text == ".NaN" || text == ".NAN") {
    return {Form::fraction, std::nullopt};
  }
  // A number starts with a digit or a point, so words with underscores stay text.
  if (text.empty() || (!isDigitOfBase(text.front(), 10) && text.front() != '.')) return {};
  const std::string_view whole = takeDecimalRun(text);
  std::string_view fraction;
  const bool point = text.starts_with('.');
  if (point) {
    text.remove_prefix(1);
    fraction = takeDecimalRun(text);
  }
  std::string mantissa;
  for (const std::string_view part : {whole, fraction}) {
    for (const char c : part) {
      if (c != '_') mantissa += c;
    }
  }
  // Underscores are not in the mantissa, so they must not be counted here either: "1_2.5_0" has
  // the mantissa "1250" and two whole digits.
  const std::size_t wholeDigits = mantissa.size() - static_cast<std::size_t>(std::ranges::count_if(
                                                        fraction, [](char c) { return c != '_'; }));
  // A point with no digit on either side, as in "." or ".e5", is not a number.
  if (mantissa.empty()) return {};
  // Capped far beyond any exponent that could still matter, so it cannot overflow.
  constexpr std::int64_t kExponentCap = 1'000'000;
  std::int64_t exponent = 0;
  const bool hasExponent = text.starts_with('e') || text.starts_with('E');
  if (hasExponent) {
    text.remove_prefix(1);
    bool negativeExponent = false;
    if (text.starts_with('+') || text.starts_with('-')) {
      negativeExponent = text.front() == '-';
      text.remove_prefix(1);
    }
    const std::optional<std::string> digits = digitsOf(text, 10);
    if (!digits) return {};
    for (const char c : *digits) exponent = std::min(exponent * 10 + (c - '0'), kExponentCap);
    text = {};
    if (negativeExponent) exponent = -exponent;
  }
  // Anything left over, such as the ".3" of "1.2.3", makes the whole text no number.
  if (!text.empty() || (!point && !hasExponent)) return {};
  // The exponent only shifts the point: "125e-1" has three whole digits, so the point lands at 2
  // and the result is 12.
  const auto at = static_cast<std::int64_t>(wholeDigits) + exponent;
  return {Form::fraction, withSign(integerPart(mantissa, at), negative)};
}

}  // namespace

Number readNumber(std::string_view text) {
  using Form = Number::Form;
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.size() >= 2 && text.front() == '0') {
    static constexpr std::pair<char, int> kPrefixes[] = {{'x', 16}, {'o', 8}, {'b', 2}};
    for (const auto& [letter, base] : kPrefixes) {
      if (asciiLower(text[1]) != letter) continue;
      // Once a prefix matches, the outcome is final: "0x" or "0o8" is not a number and is not
      // tried as a decimal.
      const std::optional<std::string> digits = digitsOf(text.substr(2), base);
      if (!digits) return {};
      return {Form::integer, withSign(accumulate(*digits, base), negative)};
    }
  }
  if (!text.empty() && isDigitOfBase(text.front(), 10)) {
    if (const std::optional<std::string> digits = digitsOf(text, 10)) {
      // Decided on the digits without underscores: "0_10" is octal and gives 8, "089" is decimal
      // 89, and a lone "0" counts as decimal.
      const bool octal = digits->size() > 1 && digits->front() == '0' && digits->find_first_of("89") == std::string::npos;
      return {Form::integer, withSign(accumulate(*digits, octal ? 8 : 10), negative)};
    }
  }
  return readFraction(text, negative);
}

std::optional<bool> readBoolean(std::string_view text, bool plain) {
  struct Word {
    std::string_view lower;
    bool value;
    bool plainOnly;
  };
  static constexpr Word kWords[] = {
      {"y", true, false},  {"yes", true, false}, {"on", true, false},   {"true", true, true},
      {"n", false, false}, {"no", false, false}, {"off", false, false}, {"false", false, true},
  };
  const auto upper = [](char c) { return static_cast<char>(c - 'a' + 'A'); };
  for (const Word& word : kWords) {
    // Equal sizes also keep front() and the indexing below within bounds, since no word in the
    // table is empty.
    if (text.size() != word.lower.size() || (word.plainOnly && !plain)) continue;
    bool capital = text.front() == upper(word.lower.front());
    bool capitals = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
      capitals = capitals && text[i] == upper(word.lower[i]);
      if (i > 0) capital = capital && text[i] == word.lower[i];
    }
    // Mixed case such as "yEs" or "oN" matches none of the three spellings and is no boolean.
    if (text == word.lower || capital || capitals) return word.value;
  }
  return std::nullopt;
}

bool isNullWord(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

ScalarKind scalarKindOf(const Document& doc, NodeId id) {
  const Node& node = doc.node(id);
  const std::string_view text = doc.text(id);
  switch (node.tag) {
    case Tag::none:
      // Quoted or block text is never resolved, so "" in quotes is text, while a plain empty
      // scalar is null.
      if (!node.plain) return ScalarKind::text;
      if (isNullWord(text)) return ScalarKind::null;
      // Tests whether a word was recognised, not its value: "no" is a boolean too.
      if (readBoolean(text, true)) return ScalarKind::boolean;
      switch (readNumber(text).form) {
        case Number::Form::integer:
          return ScalarKind::integer;
        case Number::Form::fraction:
          return ScalarKind::number;
        case Number::Form::none:
          return ScalarKind::text;
      }
      return ScalarKind::text;
    case Tag::nonSpecific:
    case Tag::str:
      return ScalarKind::text;
    case Tag::integer:
      return readNumber(text).form == Number::Form::integer ? ScalarKind::integer : ScalarKind::foreign;
    case Tag::floating:
      // A whole number is accepted under a floating tag, but a fraction under an integer tag above
      // is foreign.
      return readNumber(text).form != Number::Form::none ? ScalarKind::number : ScalarKind::foreign;
    case Tag::boolean:
      // The tag asks for a boolean, so "true" counts here even when it is quoted.
      return readBoolean(text, true) ? ScalarKind::boolean : ScalarKind::foreign;
    case Tag::null:
      return isNullWord(text) ? ScalarKind::null : ScalarKind::foreign;
    default:
      return ScalarKind::foreign;
  }
}

}  // namespace zarquel::yaml
