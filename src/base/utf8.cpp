#include "base/utf8.h"

namespace zarquel::utf8 {

Decoded decodeAt(std::string_view text, std::size_t pos) noexcept {
  constexpr Decoded invalid{0, 1, false};
  const auto byteAt = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(pos);
  if (lead < 0x80) return {lead, 1, true};

  // The allowed range of the second byte is narrowed for the leads whose
  // full range would admit overlong forms (E0, F0), surrogates (ED) or values
  // above U+10FFFF (F4); C0, C1 and F5 to FF never start a valid sequence.
  std::size_t length = 0;
  char32_t codepoint = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codepoint = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codepoint = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codepoint = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return invalid;
  }
  if (text.size() - pos < length) return invalid;

  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byteAt(pos + i);
    if (next < low || next > high) return invalid;
    low = 0x80;
    high = 0xBF;
    codepoint = static_cast<char32_t>((codepoint << 6) | (next & 0x3Fu));
  }
  return {codepoint, length, true};
}

void append(std::string& out, char32_t c) {
  const auto byte = [](char32_t bits) { return static_cast<char>(bits); };
  if (c < 0x80) {
    out.push_back(byte(c));
  } else if (c < 0x800) {
    out.push_back(byte(0xC0 | (c >> 6)));
    out.push_back(byte(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(byte(0xE0 | (c >> 12)));
    out.push_back(byte(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(byte(0x80 | (c & 0x3F)));
  } else {
    out.push_back(byte(0xF0 | (c >> 18)));
    out.push_back(byte(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(byte(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(byte(0x80 | (c & 0x3F)));
  }
}

bool isWhiteSpace(char32_t c) noexcept {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return true;
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimWhiteSpace(std::string_view text) noexcept {
  // One forward walk: the decoder only reads forwards, and walking backwards
  // over invalid bytes could split characters differently from it.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded decoded = decodeAt(text, pos);
    if (!decoded.valid || !isWhiteSpace(decoded.codepoint)) {
      if (begin == text.size()) begin = pos;
      end = pos + decoded.length;
    }
    pos += decoded.length;
  }
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

}  // namespace zarquel::utf8
