// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/utf8.h"

namespace zarquel::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

#define ZQ_FUZZ_CHECK(cond) \
  do {                      \
    if (!(cond)) std::abort(); \
  } while (0)

// What a JSON string written from `text` must decode back to: the text with
// each byte of invalid UTF-8 replaced by U+FFFD.
inline std::string withInvalidBytesReplaced(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decodeAt(text, pos);
    if (d.valid) {
      out.append(text.substr(pos, d.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += d.length;
  }
  return out;
}

// Checks that every escape in the JSON string `out` is one the rule set
// writes, in the one form it writes it: a round trip alone would accept
// "\u000a" for "\n" or "\u003c" in a log line. Raw bytes below 0x20 never
// appear, and request bodies never hold a raw "<", ">" or "&".
inline void checkEscapeForms(std::string_view out, json::Escaping escaping) {
  const bool body = escaping == json::Escaping::requestBody;
  ZQ_FUZZ_CHECK(out.size() >= 2 && out.front() == '"' && out.back() == '"');
  const std::string_view inner = out.substr(1, out.size() - 2);
  const auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper-case digits are not written either
  };
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    ZQ_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != '"');
    if (body) ZQ_FUZZ_CHECK(c != '<' && c != '>' && c != '&');
    if (c != '\\') continue;
    ZQ_FUZZ_CHECK(i + 1 < inner.size());
    const char kind = inner[++i];
    if (kind == '"' || kind == '\\' || kind == 'n' || kind == 'r' || kind == 't') continue;
    if (kind == 'b' || kind == 'f') {
      ZQ_FUZZ_CHECK(body);
      continue;
    }
    ZQ_FUZZ_CHECK(kind == 'u' && i + 4 < inner.size());
    int value = 0;
    for (std::size_t k = 1; k <= 4; ++k) {
      const int digit = hexValue(inner[i + k]);
      ZQ_FUZZ_CHECK(digit >= 0);
      value = value * 16 + digit;
    }
    i += 4;
    const bool shortForm = value == '\n' || value == '\r' || value == '\t' || (body && (value == '\b' || value == '\f'));
    const bool control = value < 0x20 && !shortForm;
    const bool markup = body && (value == '<' || value == '>' || value == '&');
    ZQ_FUZZ_CHECK(control || markup || value == 0xFFFD || value == 0x2028 || value == 0x2029);
  }
}

}  // namespace zarquel::fuzz
