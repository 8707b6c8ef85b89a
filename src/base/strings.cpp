/*
 * Stateless text helpers: case handling goes byte by byte through asciiLower, whatever the locale,
 * and only replaceAll edits its argument in place.
 */
#include "base/strings.h"

#include <algorithm>
#include <system_error>

#include "base/error.h"

namespace zarquel {

std::string asciiLowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), asciiLower);
  return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

bool isSubdomainOf(std::string_view name, std::string_view parent) noexcept {
  // The strict size test keeps the index from wrapping below zero: "a.example.com" under
  // "example.com" gives 13 - 11 - 1 = 1, the dot.
  return name.size() > parent.size() && name.ends_with(parent) && name[name.size() - parent.size() - 1] == '.';
}

std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position, so the loop would insert `to` without end.
  if (from.empty() || from == to) return false;
  bool replaced = false;
  // Resuming after `to` lets "a" become "aa" without matching the new text again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    replaced = true;
  }
  return replaced;
}

Error fileError(std::string_view operation, std::string_view path, int code) {
  std::string message(operation);
  // Only the reason is lowered; the path keeps its case.
  message.append(" ").append(path).append(": ").append(asciiLowered(std::generic_category().message(code)));
  return Error(std::move(message));
}

}  // namespace zarquel
