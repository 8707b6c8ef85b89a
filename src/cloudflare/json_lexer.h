// The tokenizer of the API's answers. It reads the body once, front to back,
// and never looks at a byte twice except for the one escape that may follow a
// high surrogate. Inside strings every byte is accepted: a unit that is not
// valid UTF-8 (one byte of an invalid, truncated or overlong sequence, or an
// escaped surrogate without its other half) reads as U+FFFD, so that a stray
// byte in a comment or message cannot make a whole answer unreadable.
// Outside strings the grammar is strict. The decoder (envelope.cpp) drives it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarquel {

// Each scanning step returns false on a syntax error, leaving its message in
// the fault: "unexpected end of JSON input", or "invalid character 'x' " and
// where it stood, the character the body's text written between quotes.
class JSONLexer {
 public:
  explicit JSONLexer(std::string_view text) : text_(text) {}

  void skipWhiteSpace();
  [[nodiscard]] bool atEnd() const { return pos_ >= text_.size(); }
  // The next byte; only when not atEnd().
  [[nodiscard]] char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }

  // The string whose opening quote is the next byte, decoded into `*out`
  // (replacing what it held), or only checked when `out` is null.
  [[nodiscard]] bool string(std::string* out);

  // The number whose first byte ('-' or a digit) is next, exactly as written.
  [[nodiscard]] bool number(std::string_view& literal);

  // The literal `word`, whose first byte is next.
  [[nodiscard]] bool literal(std::string_view word);

  // Sets the fault for `c` found `where` ("looking for beginning of value").
  [[nodiscard]] bool invalid(char c, std::string_view where);
  [[nodiscard]] bool unexpectedEnd();

  [[nodiscard]] Text takeFault() && { return std::move(fault_); }

 private:
  void skipDigits();
  bool digitsFollow(std::string_view where);
  bool escape(std::string* out);
  bool unicodeEscape(std::string* out);
  [[nodiscard]] std::optional<char32_t> lowSurrogateEscape() const;

  std::string_view text_;
  std::size_t pos_ = 0;
  Text fault_;
};

}  // namespace zarquel
