// Trimming returns a piece of its input with no white space at either end,
// and trimming again changes nothing.
#include "base/utf8.h"
#include "fuzz_support.h"

namespace {

bool endsInWhiteSpace(std::string_view text) {
  // The last character, when valid UTF-8 of up to four bytes.
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto d = zarquel::utf8::decodeAt(text, text.size() - back);
    if (d.valid && d.length == back) return zarquel::utf8::isWhiteSpace(d.codepoint);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarquel;
  const std::string_view text = fuzz::asText(data, size);
  const std::string_view trimmed = utf8::trimWhiteSpace(text);
  ZQ_FUZZ_CHECK(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
  ZQ_FUZZ_CHECK(utf8::trimWhiteSpace(trimmed) == trimmed);
  if (!trimmed.empty()) {
    const auto first = utf8::decodeAt(trimmed, 0);
    ZQ_FUZZ_CHECK(!(first.valid && utf8::isWhiteSpace(first.codepoint)));
    ZQ_FUZZ_CHECK(!endsInWhiteSpace(trimmed));
  }
  return 0;
}
