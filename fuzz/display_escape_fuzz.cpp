// The display escapers: whatever the input, what they write holds no control
// character and no invisible one, stays valid UTF-8 (or printable ASCII
// where that is the rule), and the quoted forms read back to the very bytes.
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/escape.h"
#include "base/utf8.h"
#include "fuzz_support.h"

namespace {

using namespace zarquel;

bool safeForDisplay(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decodeAt(text, pos);
    if (!d.valid || d.codepoint < 0x20 || d.codepoint == 0x7F || utf8::isInvisibleControl(d.codepoint)) return false;
    pos += d.length;
  }
  return true;
}

// Valid UTF-8 without C0 controls or DEL; other characters, invisible ones
// among them, are kept by the double-quoted form.
bool validWithoutControlBytes(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decodeAt(text, pos);
    if (!d.valid || d.codepoint < 0x20 || d.codepoint == 0x7F) return false;
    pos += d.length;
  }
  return true;
}

bool printableAscii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Reads a quoted form back: the named escapes, \xNN, and every other byte as itself.
std::string unquoted(std::string_view form) {
  std::string out;
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (form[i] != '\\') {
      out.push_back(form[i]);
      continue;
    }
    ZQ_FUZZ_CHECK(i + 1 < form.size());
    const char kind = form[++i];
    switch (kind) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': {
        ZQ_FUZZ_CHECK(i + 2 < form.size());
        const int high = hexDigitValue(form[i + 1]);
        const int low = hexDigitValue(form[i + 2]);
        ZQ_FUZZ_CHECK(high >= 0 && low >= 0);
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        break;
      }
      default: out.push_back(kind);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  ZQ_FUZZ_CHECK(safeForDisplay(escapedForTerminal(text)));
  const std::size_t limit = size == 0 ? 0 : data[0] % 64;
  const std::string line = escapedForOneLine(text, limit);
  ZQ_FUZZ_CHECK(safeForDisplay(line));
  ZQ_FUZZ_CHECK(line.find('\n') == std::string::npos && line.find('\t') == std::string::npos);

  const std::string status = printableAsciiOnly(text, limit);
  ZQ_FUZZ_CHECK(printableAscii(status) && status.size() <= limit + 3);

  std::string doubled;
  appendDoubleQuotedForm(text, doubled);
  ZQ_FUZZ_CHECK(validWithoutControlBytes(doubled));
  for (std::size_t i = 0; i < doubled.size(); ++i) {
    if (doubled[i] == '\\') {
      ++i;
    } else {
      ZQ_FUZZ_CHECK(doubled[i] != '"');
    }
  }
  ZQ_FUZZ_CHECK(unquoted(doubled) == text);

  std::string single;
  appendSingleQuotedForm(text, single);
  ZQ_FUZZ_CHECK(printableAscii(single));
  for (std::size_t i = 0; i < single.size(); ++i) {
    if (single[i] == '\\') {
      ++i;
    } else {
      ZQ_FUZZ_CHECK(single[i] != '\'');
    }
  }
  ZQ_FUZZ_CHECK(unquoted(single) == text);
  return 0;
}
