#include "base/text.h"

#include <algorithm>
#include <system_error>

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

Error fileError(std::string_view operation, std::string_view path, int code) {
  std::string message(operation);
  message.append(" ").append(path).append(": ").append(asciiLowered(std::generic_category().message(code)));
  return Error(std::move(message));
}

}  // namespace zarquel
