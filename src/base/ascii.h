// Classes of ASCII characters and the one hexadecimal digit table: every
// reader of numbers, escapes and addresses, and every writer of \xNN, %NN
// and \uNNNN escapes, uses these.
#pragma once

namespace zarquel {

[[nodiscard]] constexpr bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit, either case, or -1 for any other character.
[[nodiscard]] constexpr int hexDigitValue(char c) noexcept {
  if (isAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[nodiscard]] constexpr bool isAsciiHexDigit(char c) noexcept { return hexDigitValue(c) >= 0; }

// Which case an escape writes its hexadecimal letters in: lower for the
// program's own escapes (\xNN, \uNNNN, addresses), upper for a URL's
// percent escapes.
enum class HexCase { lower, upper };

// The hexadecimal digit of the low four bits of `value`.
[[nodiscard]] constexpr char hexDigit(unsigned value, HexCase letters = HexCase::lower) noexcept {
  constexpr char kDigits[] = "0123456789abcdef";
  const char digit = kDigits[value & 0xFu];
  return letters == HexCase::upper && digit >= 'a' ? static_cast<char>(digit - 'a' + 'A') : digit;
}

}  // namespace zarquel
