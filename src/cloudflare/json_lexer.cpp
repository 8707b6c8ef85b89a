#include "cloudflare/json_lexer.h"

#include <utility>

#include "base/ascii.h"
#include "base/escape.h"
#include "base/utf8.h"

namespace zarquel {

namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

std::string quoteChar(char c) {
  std::string out = "'";
  appendSingleQuotedForm(std::string_view(&c, 1), out);
  return out + "'";
}

// The quoted character is the body's, a part of its own in the message,
// kept as it came and written in its quoted form.
Text invalidCharacter(char c, std::string_view where) {
  Text message("invalid character '");
  message.append(Text::fromPeer(std::string_view(&c, 1)).writtenAs(appendSingleQuotedForm));
  return message.own("' ").own(where);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte that stands for itself in a string: printable ASCII but the quote
// and the backslash.
bool isPlainStringByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

}  // namespace

void JSONLexer::skipWhiteSpace() {
  while (pos_ < text_.size() && isWhiteSpace(text_[pos_])) ++pos_;
}

bool JSONLexer::string(std::string* out) {
  if (out != nullptr) out->clear();
  ++pos_;
  while (true) {
    const std::size_t run = pos_;
    while (pos_ < text_.size() && isPlainStringByte(text_[pos_])) ++pos_;
    if (out != nullptr) out->append(text_, run, pos_ - run);
    if (pos_ >= text_.size()) return unexpectedEnd();
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (!escape(out)) return false;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) return invalid(c, "in string literal");
    const utf8::Decoded decoded = utf8::decodeAt(text_, pos_);
    if (out != nullptr) out->append(decoded.valid ? text_.substr(pos_, decoded.length) : kReplacement);
    pos_ += decoded.length;
  }
}

bool JSONLexer::number(std::string_view& literal) {
  const std::size_t begin = pos_;
  if (text_[pos_] == '-') {
    ++pos_;
    if (pos_ >= text_.size()) return unexpectedEnd();
    if (!isAsciiDigit(text_[pos_])) return invalid(text_[pos_], "in numeric literal");
  }
  // A leading zero stands alone: whatever digit follows it is a new token.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    skipDigits();
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!digitsFollow("after decimal point in numeric literal")) return false;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digitsFollow("in exponent of numeric literal")) return false;
  }
  literal = text_.substr(begin, pos_ - begin);
  return true;
}

bool JSONLexer::literal(std::string_view word) {
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos_ + i >= text_.size()) return unexpectedEnd();
    if (text_[pos_ + i] != word[i]) {
      return invalid(text_[pos_ + i], "in literal " + std::string(word) + " (expecting " + quoteChar(word[i]) + ")");
    }
  }
  pos_ += word.size();
  return true;
}

bool JSONLexer::invalid(char c, std::string_view where) {
  fault_ = invalidCharacter(c, where);
  return false;
}

bool JSONLexer::unexpectedEnd() {
  fault_ = Text(std::string(kUnexpectedEnd));
  return false;
}

void JSONLexer::skipDigits() {
  while (pos_ < text_.size() && isAsciiDigit(text_[pos_])) ++pos_;
}

bool JSONLexer::digitsFollow(std::string_view where) {
  if (pos_ >= text_.size()) return unexpectedEnd();
  if (!isAsciiDigit(text_[pos_])) return invalid(text_[pos_], where);
  skipDigits();
  return true;
}

// The escape whose backslash is next.
bool JSONLexer::escape(std::string* out) {
  if (pos_ + 1 >= text_.size()) return unexpectedEnd();
  const char kind = text_[pos_ + 1];
  char plain = 0;
  switch (kind) {
    case '"':
    case '\\':
    case '/': plain = kind; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': return unicodeEscape(out);
    default: return invalid(kind, "in string escape code");
  }
  pos_ += 2;
  if (out != nullptr) out->push_back(plain);
  return true;
}

bool JSONLexer::unicodeEscape(std::string* out) {
  pos_ += 2;
  char32_t unit = 0;
  for (std::size_t i = 0; i < 4; ++i, ++pos_) {
    if (pos_ >= text_.size()) return unexpectedEnd();
    const int digit = hexDigitValue(text_[pos_]);
    if (digit < 0) return invalid(text_[pos_], "in \\u hexadecimal character escape");
    unit = unit * 16 + static_cast<char32_t>(digit);
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    // A high surrogate counts only together with a low one escaped right
    // after it; anything else after it is read on its own.
    if (const std::optional<char32_t> low = lowSurrogateEscape()) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (*low - 0xDC00);
      pos_ += 6;
    } else {
      unit = 0xFFFD;
    }
  } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
    unit = 0xFFFD;
  }
  if (out != nullptr) utf8::append(*out, unit);
  return true;
}

std::optional<char32_t> JSONLexer::lowSurrogateEscape() const {
  const std::string_view next = text_.substr(pos_, 6);
  if (next.size() < 6 || next[0] != '\\' || next[1] != 'u') return std::nullopt;
  char32_t unit = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const int digit = hexDigitValue(next[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<char32_t>(digit);
  }
  if (unit < 0xDC00 || unit > 0xDFFF) return std::nullopt;
  return unit;
}

}  // namespace zarquel
