// The configuration decoder never crashes, throws or hangs on any text, and
// its failures read as users are shown them: either "decoding failed:"
// followed by one "  line N: ..." line per problem (and at most one last
// "  and N more problems"), or a single "line N: ..." syntax error, N a line
// of the text; valid UTF-8 without any control character (C0, DEL, C1, LS,
// PS) but the line breaks between problems. Decoding is a pure function of
// the text, and a text in UTF-8 reads exactly the same (values, problems,
// lines) when saved as UTF-16 or UTF-32 behind a byte order mark.
#include <algorithm>
#include <charconv>

#include "config/config.h"
#include "fuzz_support.h"

namespace {

// Reads "line N: " at the front of `text`; N must be a line of the input.
void checkLinePrefix(std::string_view text, std::size_t lines) {
  ZQ_FUZZ_CHECK(text.starts_with("line "));
  text.remove_prefix(5);
  std::size_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  ZQ_FUZZ_CHECK(ec == std::errc() && number >= 1 && number <= lines);
  ZQ_FUZZ_CHECK(std::string_view(end, static_cast<std::size_t>(text.data() + text.size() - end)).starts_with(": "));
}

// `text` (valid UTF-8) as UTF-16 or UTF-32 behind its byte order mark,
// little- or big-endian, chosen by `form`.
std::string widened(std::string_view text, std::uint8_t form) {
  const bool wide32 = (form & 1) != 0;
  const bool big = (form & 2) != 0;
  std::string out;
  const auto put = [&](std::uint32_t unit) {
    const std::size_t size = wide32 ? 4 : 2;
    for (std::size_t i = 0; i < size; ++i) {
      const std::size_t byte = big ? size - 1 - i : i;
      out += static_cast<char>((unit >> (8 * byte)) & 0xFFu);
    }
  };
  put(0xFEFF);
  for (std::size_t pos = 0; pos < text.size();) {
    const zarquel::utf8::Decoded d = zarquel::utf8::decodeAt(text, pos);
    const std::uint32_t c = d.codepoint;
    if (wide32 || c < 0x10000) {
      put(c);
    } else {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
    pos += d.length;
  }
  return out;
}

bool isUTF8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const zarquel::utf8::Decoded d = zarquel::utf8::decodeAt(text, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarquel;
  const std::string_view text = fuzz::asText(data, size);
  // Any of the line breaks YAML knows may count; none can add more lines
  // than there are bytes.
  const std::size_t lines = text.size() + 1;
  const auto decoded = decodeConfig(text);
  const auto again = decodeConfig(text);
  ZQ_FUZZ_CHECK(decoded.has_value() == again.has_value());
  // The wider text takes the place of what follows a UTF-8 mark. UTF-16LE
  // opened by U+0000 is not told apart from UTF-32LE by its mark, as in YAML.
  const std::string_view body = text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
  const auto form = static_cast<std::uint8_t>(text.size() + (text.empty() ? 0 : static_cast<unsigned char>(text.front())));
  if (isUTF8(text) && !((form & 3) == 0 && body.starts_with('\0'))) {
    const auto wide = decodeConfig(widened(body, form));
    ZQ_FUZZ_CHECK(wide.has_value() == decoded.has_value());
    if (decoded) ZQ_FUZZ_CHECK(*wide == *decoded);
    if (!decoded) ZQ_FUZZ_CHECK(wide.error().message() == decoded.error().message());
  }
  if (decoded) {
    ZQ_FUZZ_CHECK(*decoded == *again);
    return 0;
  }
  const std::string rendered = decoded.error().message();
  const std::string_view message = rendered;
  ZQ_FUZZ_CHECK(message == again.error().message());
  for (std::size_t pos = 0; pos < message.size();) {
    const utf8::Decoded d = utf8::decodeAt(message, pos);
    ZQ_FUZZ_CHECK(d.valid);
    const char32_t c = d.codepoint;
    ZQ_FUZZ_CHECK(c == '\n' || (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F) && c != 0x2028 && c != 0x2029));
    pos += d.length;
  }
  constexpr std::string_view kHeading = "decoding failed:";
  if (!message.starts_with(kHeading)) {
    ZQ_FUZZ_CHECK(message.find('\n') == std::string_view::npos);
    checkLinePrefix(message, lines);
    return 0;
  }
  std::string_view rest = message.substr(kHeading.size());
  ZQ_FUZZ_CHECK(!rest.empty());
  while (!rest.empty()) {
    ZQ_FUZZ_CHECK(rest.starts_with("\n  "));
    rest.remove_prefix(3);
    const std::size_t next = std::min(rest.find('\n'), rest.size());
    if (rest.starts_with("and ")) {
      ZQ_FUZZ_CHECK(next == rest.size() && rest.ends_with(" more problems"));
    } else {
      checkLinePrefix(rest.substr(0, next), lines);
    }
    rest.remove_prefix(next);
  }
  return 0;
}
