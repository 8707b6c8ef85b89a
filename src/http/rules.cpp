#include "http/rules.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace zarquel::http {

namespace {

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

std::string lowerHost(std::string_view host) {
  std::string out = asciiLowered(host);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

std::string methodWord(std::string_view method) {
  std::string out;
  out.reserve(method.size());
  for (const char c : method) out.push_back(out.empty() ? upper(c) : asciiLower(c));
  return out;
}

std::optional<RedirectStep> redirectStep(long status, std::string_view method) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      return RedirectStep{std::string(method == "GET" || method == "HEAD" ? method : "GET"), false};
    case 307:
    case 308:
      return RedirectStep{std::string(method), true};
    default:
      return std::nullopt;
  }
}

bool authorizationForwarded(std::string_view firstHost, std::string_view targetHost) {
  const std::string first = lowerHost(firstHost);
  const std::string target = lowerHost(targetHost);
  if (target == first) return true;
  // An address literal has no subdomains.
  if (first.empty() || first.front() == '[' || first.find_first_not_of("0123456789.") == std::string::npos) {
    return false;
  }
  return target.size() > first.size() && target.ends_with(first) && target[target.size() - first.size() - 1] == '.';
}

std::string durationText(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (const long long frac = ms % 1000; frac != 0) {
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
    i = next == std::string::npos ? out.size() : next + 2;
  }
  return out;
}

}  // namespace zarquel::http
