// Trimming returns a piece of its input with no white space at either end,
// removes nothing but white space, and trimming again changes nothing.
#include "base/utf8.h"
#include "fuzz_support.h"

namespace {

using namespace zarquel;

bool endsInWhiteSpace(std::string_view text) {
  // The last character, when valid UTF-8 of up to four bytes.
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto d = utf8::decodeAt(text, text.size() - back);
    if (d.valid && d.length == back) return utf8::isWhiteSpace(d.codepoint);
  }
  return false;
}

bool onlyWhiteSpace(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = utf8::decodeAt(text, pos);
    if (!d.valid || !utf8::isWhiteSpace(d.codepoint)) return false;
    pos += d.length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const std::string_view trimmed = utf8::trimWhiteSpace(text);
  ZQ_FUZZ_CHECK(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
  const auto begin = static_cast<std::size_t>(trimmed.data() - text.data());
  ZQ_FUZZ_CHECK(onlyWhiteSpace(text.substr(0, begin)));
  ZQ_FUZZ_CHECK(onlyWhiteSpace(text.substr(begin + trimmed.size())));
  ZQ_FUZZ_CHECK(utf8::trimWhiteSpace(trimmed) == trimmed);
  if (!trimmed.empty()) {
    const auto first = utf8::decodeAt(trimmed, 0);
    ZQ_FUZZ_CHECK(!(first.valid && utf8::isWhiteSpace(first.codepoint)));
    ZQ_FUZZ_CHECK(!endsInWhiteSpace(trimmed));
  }
  return 0;
}
