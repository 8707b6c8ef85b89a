// Small text helpers shared across modules: ASCII case handling (protocol
// names, header names, level names, host names), replacing a secret where it
// shows, and the one form in which the program reports a failed system call
// on a file.
#pragma once

#include <string>
#include <string_view>

namespace zarquel {

class Error;

[[nodiscard]] constexpr char asciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with its ASCII capitals in lower case; other bytes unchanged.
[[nodiscard]] std::string asciiLowered(std::string_view text);

[[nodiscard]] bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept;

// Whether the host name `name` lies below `parent` ("a.example.com" below
// "example.com"; not "example.com" itself, nor "badexample.com"). Both are
// compared as given, so callers lower and strip a final dot first.
[[nodiscard]] bool isSubdomainOf(std::string_view name, std::string_view parent) noexcept;

// `text` without the blanks (spaces and tabs) at either end.
[[nodiscard]] std::string_view trimBlanks(std::string_view text) noexcept;

// Replaces every occurrence of `from` in `text` by `to`, left to right and
// never inside what was put in; says whether anything was replaced.
bool replaceAll(std::string& text, std::string_view from, std::string_view to);

// "open x: no such file or directory": the failed operation, the path as
// given and the system's reason for `code` (an errno value) in lower case.
[[nodiscard]] Error fileError(std::string_view operation, std::string_view path, int code);

}  // namespace zarquel
