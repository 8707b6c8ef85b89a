// The forms in which text from outside (a configuration, an answer, a URL)
// is shown to a person. Each serves one place with its own rule, and their
// outputs differ byte for byte, so each is named for where it is shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zarquel {

// `text` for a line on a terminal: C0 controls, DEL and bytes that are not
// UTF-8 written as \xNN, the invisible controls of utf8::isInvisibleControl
// as \uNNNN, so that text from a configuration or an answer can neither
// break the line, nor drive the terminal, nor make the line read backwards.
[[nodiscard]] std::string escapedForTerminal(std::string_view text);

// `text` fit for one line of a message: escaped as for a terminal, but for a
// line feed and a tab written \n and \t, and cut after `limit` characters
// with "..." in their place.
[[nodiscard]] std::string escapedForOneLine(std::string_view text, std::size_t limit);

// `text` for a line that takes printable ASCII alone (the service manager's
// status, where a line feed would start another assignment): every other byte
// as '?', cut after `limit` bytes with "..." following.
[[nodiscard]] std::string printableAsciiOnly(std::string_view text, std::size_t limit);

// The form of text between double quotes, so that it reads as one
// unambiguous token: '"' and '\' escaped, control characters as \n, \t and
// the like or \xNN, bytes outside valid UTF-8 as \xNN; valid UTF-8 keeps its
// bytes. Appended to `out`; a Text::Form.
void appendDoubleQuotedForm(std::string_view bytes, std::string& out);

// The form of bytes between single quotes, ASCII alone: '\'' and '\'
// escaped, every byte outside printable ASCII as \xNN. Appended to `out`;
// a Text::Form.
void appendSingleQuotedForm(std::string_view bytes, std::string& out);

}  // namespace zarquel
