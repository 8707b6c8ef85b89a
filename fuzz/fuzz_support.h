// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace zarquel::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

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

#define ZQ_FUZZ_CHECK(cond) \
  do {                      \
    if (!(cond)) std::abort(); \
  } while (0)

}  // namespace zarquel::fuzz
