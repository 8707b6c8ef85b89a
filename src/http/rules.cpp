/*
 * Turns method names, time limits and transport failure texts into message wording by plain string
 * work with no shared state; transfer.cpp passes libcurl's texts through causePhrase and its
 * connect limit through durationText.
 */
#include "http/rules.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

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

std::string causePhrase(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '.')) text.remove_suffix(1);
  std::string out(text);
  // The first word of each phrase (at the start and after ": ") is lowered
  // unless it has capitals past its first letter, as "SSL" or "OpenSSL".
  for (std::size_t i = 0; i < out.size();) {
    const std::size_t wordEnd = std::min(out.find_first_of(" :", i), out.size());
    bool onlyFirstCapital = isUpper(out[i]);
    for (std::size_t j = i + 1; j < wordEnd && onlyFirstCapital; ++j) onlyFirstCapital = !isUpper(out[j]);
    if (onlyFirstCapital) out[i] = asciiLower(out[i]);
    const std::size_t next = out.find(": ", i);
    // Later words of a phrase are skipped unexamined, and a colon without a space starts no new
    // phrase.
    i = next == std::string::npos ? out.size() : next + 2;
  }
  return out;
}

}  // namespace zarquel::http
