/*
 * Turns text into display forms, copying what may stand as it is and replacing the rest. The
 * terminal and one-line forms share one loop over decoded characters, while the quoted forms
 * append to the caller's string and leave the surrounding quotes to the caller. UTF-8 is decoded
 * only where valid characters may pass unchanged; the ASCII-only forms work byte by byte.
 */
#include "base/escape.h"

#include "base/ascii.h"
#include "base/utf8.h"

namespace zarquel {

namespace {

void appendByteEscape(std::string& out, unsigned char byte) {
  out.append("\\x").push_back(hexDigit(static_cast<unsigned>(byte >> 4)));
  out.push_back(hexDigit(byte));
}

void appendCodepointEscape(std::string& out, char32_t c) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hexDigit(static_cast<unsigned>(c >> shift)));
}

enum class ControlNames { none, lineFeedAndTab };

// The terminal's rule, with or without the names of two controls, and
// cut after `limit` characters.
std::string escapedForDisplay(std::string_view text, ControlNames names, std::size_t limit) {
  std::string out;
  out.reserve(text.size());
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // Tested before a character is written, so text of exactly `limit` characters gets no dots:
    // with a limit of 3, "abc" stays and "abcd" becomes "abc...". An escape counts as one
    // character, whatever its length.
    if (characters++ == limit) {
      out += "...";
      break;
    }
    const utf8::Decoded d = utf8::decodeAt(text, pos);
    if (!d.valid || d.codepoint < 0x20 || d.codepoint == 0x7F) {
      // Only this one byte is written, so the step at the loop's end relies on decodeAt giving
      // length 1 for an invalid byte.
      const auto byte = static_cast<unsigned char>(text[pos]);
      if (names == ControlNames::lineFeedAndTab && byte == '\n') {
        out += "\\n";
      } else if (names == ControlNames::lineFeedAndTab && byte == '\t') {
        out += "\\t";
      } else {
        appendByteEscape(out, byte);
      }
    } else if (utf8::isInvisibleControl(d.codepoint)) {
      appendCodepointEscape(out, d.codepoint);
    } else {
      out.append(text, pos, d.length);
    }
    pos += d.length;
  }
  return out;
}

}  // namespace

std::string escapedForTerminal(std::string_view text) {
  return escapedForDisplay(text, ControlNames::none, std::string::npos);
}

std::string escapedForOneLine(std::string_view text, std::size_t limit) {
  return escapedForDisplay(text, ControlNames::lineFeedAndTab, limit);
}

std::string printableAsciiOnly(std::string_view text, std::size_t limit) {
  std::string out;
  for (const char c : text.substr(0, limit)) out += c >= 0x20 && c < 0x7f ? c : '?';
  if (text.size() > limit) out += "...";
  return out;
}

void appendDoubleQuotedForm(std::string_view bytes, std::string& out) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      const utf8::Decoded d = utf8::decodeAt(bytes, i);
      if (d.valid) {
        out.append(bytes.substr(i, d.length));
        i += d.length;
      } else {
        appendByteEscape(out, c);
        // Moves on by a single byte, so a valid character right after a broken one is still found.
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          appendByteEscape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
}

void appendSingleQuotedForm(std::string_view bytes, std::string& out) {
  // Nothing is decoded here: the two-byte character 0xC3 0xA9 comes out as \xc3\xa9.
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\'' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(c);
    } else {
      appendByteEscape(out, byte);
    }
  }
}

}  // namespace zarquel
