// UTF-8 helpers shared by the log line writer, the request body writer and
// the address trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zarquel::utf8 {

// One step of a walk over UTF-8 text.
struct Decoded {
  char32_t codepoint;  // meaningful only when valid
  std::size_t length;  // bytes consumed; 1 for an invalid byte
  bool valid;
};

// Decodes the character starting at text[pos] (pos < text.size()). Overlong
// forms, surrogates and values above U+10FFFF count as invalid, one byte at a
// time.
[[nodiscard]] Decoded decodeAt(std::string_view text, std::size_t pos) noexcept;

// Appends the UTF-8 form of `c` (at most U+10FFFF, not a surrogate).
void append(std::string& out, char32_t c);

// Whether `c` is a character that can break a line or reorder what a
// terminal shows while being invisible itself: a C1 control (NEL and CSI
// among them), the line and paragraph separators, or a bidirectional
// embedding, override or isolate control (U+202A to U+202E, U+2066 to
// U+2069). Text shown to a person writes these escaped.
[[nodiscard]] constexpr bool isInvisibleControl(char32_t c) noexcept {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Whether `c` has the Unicode White_Space property.
[[nodiscard]] bool isWhiteSpace(char32_t c) noexcept;

// `text` without Unicode white space at either end. Invalid UTF-8 is not
// white space.
[[nodiscard]] std::string_view trimWhiteSpace(std::string_view text) noexcept;

}  // namespace zarquel::utf8
