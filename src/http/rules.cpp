#include "http/rules.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace zarquel::http {

namespace {

// std::toupper is undefined for negative values, which a plain char may hold, hence the cast.
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string methodWord(std::string_view method) {
  std::string out;
  out.reserve(method.size());
  for (const char c : method) out.push_back(out.empty() ? upper(c) : asciiLower(c));
  return out;
}

std::string durationText(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (const long long frac = ms % 1000; frac != 0) {
    // Adding 1000 keeps the leading zeros: 1050 ms leaves 50, then "1050", "050" and, trimmed,
    // "1.05s". A nonzero fraction guarantees the trimming stops.
    std::string digits = std::to_string(frac + 1000).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

std::string causePhrase(std::string_view text) { return causePhrase(Text(std::string(text))).str(); }

Text causePhrase(const Text& text) {
  const std::string& raw = text.raw();
  std::size_t end = raw.size();
  // Trailing blanks, line ends and full stops of the program's words go.
  while (end > 0 && !text.peerAt(end - 1) && std::string_view("\n .").find(raw[end - 1]) != std::string_view::npos) {
    --end;
  }
  // The first word of each phrase (at the start and after ": ") is lowered
  // unless it has capitals past its first letter, as "SSL" or "OpenSSL".
  Text out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < end;) {
    const std::size_t wordEnd = std::min(raw.find_first_of(" :", i), end);
    bool onlyFirstCapital = isUpper(raw[i]) && !text.peerAt(i);
    for (std::size_t j = i + 1; j < wordEnd && onlyFirstCapital; ++j) onlyFirstCapital = !isUpper(raw[j]);
    if (onlyFirstCapital) {
      out.append(text.slice(copied, i)).own(std::string(1, asciiLower(raw[i])));
      copied = i + 1;
    }
    const std::size_t next = raw.find(": ", i);
    i = next == std::string::npos ? end : next + 2;
  }
  return out.append(text.slice(copied, end));
}

}  // namespace zarquel::http
