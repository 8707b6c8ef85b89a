#include "cloudflare/envelope.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace zarquel {
namespace {

using RecordList = std::vector<CloudflareDNSRecord>;

// ---------------------------------------------------------------------------
// Token walking over the raw body.
//
// The parser reports events without offsets and hands numbers over already
// converted. A light walk over the same tokens, kept in step with the events,
// gives the handler each number exactly as written and tells where a syntax
// error struck. It only has to agree with the parser on text the parser has
// accepted, so it does not validate anything itself.

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t skipWhiteSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isWhiteSpace(text[pos])) ++pos;
  return pos;
}

// The end of the number starting at `pos`, read the longest way the grammar
// allows; npos when no number starts there.
std::size_t numberEnd(std::string_view text, std::size_t pos) {
  const auto digitsEnd = [&](std::size_t at) {
    while (at < text.size() && isDigit(text[at])) ++at;
    return at;
  };
  if (pos < text.size() && text[pos] == '-') ++pos;
  if (pos >= text.size() || !isDigit(text[pos])) return std::string_view::npos;
  pos = text[pos] == '0' ? pos + 1 : digitsEnd(pos);
  if (pos < text.size() && text[pos] == '.') {
    if (pos + 1 >= text.size() || !isDigit(text[pos + 1])) return std::string_view::npos;
    pos = digitsEnd(pos + 1);
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (pos >= text.size() || !isDigit(text[pos])) return std::string_view::npos;
    pos = digitsEnd(pos);
  }
  return pos;
}

class TokenCursor {
 public:
  explicit TokenCursor(std::string_view text) : text_(text) {}

  // The next token, after white space and separators; empty at the end.
  std::string_view next() {
    while (pos_ < text_.size() && (isWhiteSpace(text_[pos_]) || text_[pos_] == ',' || text_[pos_] == ':')) ++pos_;
    const std::size_t begin = pos_;
    if (pos_ >= text_.size()) return {};
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
      pos_ = std::min(pos_ + 1, text_.size());
    } else if (c == '-' || isDigit(c)) {
      const std::size_t end = numberEnd(text_, pos_);
      if (end != std::string_view::npos) {
        pos_ = end;
      } else {
        // The parser fails inside this run; nothing in it may pass for a
        // number of its own.
        while (pos_ < text_.size() && std::string_view("0123456789+-.eE").find(text_[pos_]) != std::string_view::npos) {
          ++pos_;
        }
      }
    } else if (c == 't' || c == 'n') {
      pos_ = std::min(pos_ + 4, text_.size());  // true, null
    } else if (c == 'f') {
      pos_ = std::min(pos_ + 5, text_.size());  // false
    } else {
      ++pos_;
    }
    return text_.substr(begin, pos_ - begin);
  }

  // Where the last token returned ends.
  [[nodiscard]] std::size_t position() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The body as the parser is to see it. Two habits of the parser would
// otherwise bend the rules: it takes a NUL byte for the end of the input (so
// text after one would pass unseen), and it refuses a number too large for a
// double even where the value is skipped. A NUL becomes another byte that is
// just as invalid wherever it stands; such a number becomes a harmless one of
// the same length and grammar (the handler takes every number's text from the
// original body, never from the parser).
std::string parserText(std::string_view body) {
  std::string text(body);
  for (char& c : text) {
    if (c == '\0') c = '\x01';
  }
  TokenCursor cursor(body);
  for (std::string_view token = cursor.next(); !token.empty(); token = cursor.next()) {
    double value = 0;
    if (numberEnd(token, 0) != token.size() ||
        std::from_chars(token.data(), token.data() + token.size(), value).ec != std::errc::result_out_of_range) {
      continue;
    }
    // Keeping the sign, "0e00...0" ends in exponent digits, which only digits
    // can extend: whatever ended the original number ends this one too. Such
    // a number has at least five characters.
    const std::size_t sign = token.front() == '-' ? 1 : 0;
    const std::size_t begin = cursor.position() - token.size() + sign;
    const std::size_t length = token.size() - sign;
    if (length >= 3) text.replace(begin, length, "0e" + std::string(length - 2, '0'));
  }
  return text;
}

// ---------------------------------------------------------------------------
// Syntax error messages.

std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  if (c >= 0x20 && c < 0x7f) return std::string{'\'', c, '\''};
  static constexpr char kHex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  return std::string{'\'', '\\', 'x', kHex[byte >> 4], kHex[byte & 0xf], '\''};
}

std::string invalidCharacter(char c, std::string_view where) {
  return "invalid character " + quoteChar(c) + " " + std::string(where);
}

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// What the parser was looking for when it failed, as far as the events show.
enum class Expect : std::uint8_t { Value, Key, Colon, ArrayNext, ObjectNext, End };

std::string_view lookingFor(Expect expect) {
  switch (expect) {
    case Expect::Value: return "looking for beginning of value";
    case Expect::Key: return "looking for beginning of object key string";
    case Expect::Colon: return "after object key";
    case Expect::ArrayNext: return "after array element";
    case Expect::ObjectNext: return "after object key:value pair";
    case Expect::End: return "after top-level value";
  }
  return "";
}

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Why the string opened at `begin` became invalid at `bad`. The characters
// before `bad` were accepted, so a coarse walk places `bad` well enough.
std::string stringFault(std::string_view text, std::size_t begin, std::size_t bad) {
  enum class At : std::uint8_t { Plain, Escape, Hex, Continuation };
  At at = At::Plain;
  int remaining = 0;
  for (std::size_t i = begin + 1; i < bad; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (at) {
      case At::Plain:
        if (c == '\\') {
          at = At::Escape;
        } else if (c >= 0xc0) {
          at = At::Continuation;
          remaining = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : 1;
        }
        break;
      case At::Escape:
        at = c == 'u' ? At::Hex : At::Plain;
        remaining = 4;
        break;
      case At::Hex:
      case At::Continuation:
        if (--remaining == 0) at = At::Plain;
        break;
    }
  }
  const char c = text[bad];
  const auto byte = static_cast<unsigned char>(c);
  // A character that is fine where it stands means an escaped surrogate
  // without its other half.
  constexpr std::string_view kSurrogate = "invalid surrogate pair escape in string literal";
  switch (at) {
    case At::Escape:
      if (std::string_view("\"\\/bfnrtu").find(c) != std::string_view::npos) return std::string(kSurrogate);
      return invalidCharacter(c, "in string escape code");
    case At::Hex:
      if (isHexDigit(c)) return std::string(kSurrogate);
      return invalidCharacter(c, "in \\u hexadecimal character escape");
    case At::Continuation:
      return "incomplete UTF-8 sequence in string literal";
    case At::Plain:
      break;
  }
  if (byte < 0x20) return invalidCharacter(c, "in string literal");
  if (byte >= 0x80) return "invalid UTF-8 byte " + quoteChar(c) + " in string literal";
  return std::string(kSurrogate);
}

// Why the token opened at `begin` (a string, literal or number that may
// stand here) became invalid at `bad`.
std::string tokenFault(std::string_view text, std::size_t begin, std::size_t bad) {
  const char first = text[begin];
  const char c = text[bad];
  if (first == '"') return stringFault(text, begin, bad);
  if (first == 't' || first == 'f' || first == 'n') {
    const std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : "null";
    const std::size_t at = bad - begin;
    if (at >= word.size()) return invalidCharacter(c, "looking for beginning of value");
    return invalidCharacter(c, "in literal " + std::string(word) + " (expecting " + quoteChar(word[at]) + ")");
  }
  const char before = text[bad - 1];
  if (before == '.') return invalidCharacter(c, "after decimal point in numeric literal");
  if (before == 'e' || before == 'E' || ((before == '+' || before == '-') && bad - 1 > begin)) {
    return invalidCharacter(c, "in exponent of numeric literal");
  }
  return invalidCharacter(c, "in numeric literal");
}

// The message for a syntax error. `from` is where the last token the handler
// saw ends, `lastRead` the offset of the last character the parser read
// (the body's size when it read past the end).
std::string syntaxMessage(std::string_view text, std::size_t from, std::size_t lastRead, Expect expect) {
  std::size_t at = skipWhiteSpace(text, from);
  // Separators produce no event, so the parser may be one step further on.
  if (at < text.size()) {
    const char c = text[at];
    if ((expect == Expect::Colon && c == ':') || (expect == Expect::ArrayNext && c == ',')) {
      expect = Expect::Value;
      at = skipWhiteSpace(text, at + 1);
    } else if (expect == Expect::ObjectNext && c == ',') {
      expect = Expect::Key;
      at = skipWhiteSpace(text, at + 1);
    }
  }
  if (at >= text.size()) return std::string(kUnexpectedEnd);
  const char c = text[at];
  const bool opensToken = (expect == Expect::Value && (c == '"' || c == '-' || isDigit(c) || c == 't' ||
                                                        c == 'f' || c == 'n')) ||
                          (expect == Expect::Key && c == '"');
  // Anything but a token that may stand here fails at its first character;
  // such a token fails at the character where the parser gave up.
  if (!opensToken) return invalidCharacter(c, lookingFor(expect));
  if (lastRead >= text.size()) return std::string(kUnexpectedEnd);
  if (lastRead <= at) return invalidCharacter(c, lookingFor(expect));
  return tokenFault(text, at, lastRead);
}

// ---------------------------------------------------------------------------
// Mapping keys and values to fields.

// What the value being read is meant to fill.
enum class Slot : std::uint8_t {
  Top, Success, Errors, ErrorEntry, Result, ResultEntry,
  ID, Type, Name, Content, Proxied, TTL,
  Skip,
};

// An open container, as far as decoding cares.
enum class Frame : std::uint8_t { Envelope, ErrorArray, RecordArray, Record, SkippedObject, SkippedArray };

struct KeyField {
  std::string_view name;
  Slot slot;
};

constexpr KeyField kEnvelopeKeys[] = {
    {"success", Slot::Success}, {"errors", Slot::Errors}, {"result", Slot::Result}};
constexpr KeyField kRecordKeys[] = {
    {"id", Slot::ID},          {"type", Slot::Type},       {"name", Slot::Name},
    {"content", Slot::Content}, {"proxied", Slot::Proxied}, {"ttl", Slot::TTL}};

// `key` folded for comparison with the field names, which are lower-case
// ASCII. Besides the ASCII letters only two characters fold onto an ASCII
// letter: U+017F (long s) onto s and U+212A (Kelvin sign) onto k. A key with
// any other non-ASCII character matches no field.
std::optional<std::string> foldKey(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      folded.push_back(static_cast<char>(c - 'A' + 'a'));
      ++i;
    } else if (static_cast<unsigned char>(c) < 0x80) {
      folded.push_back(c);
      ++i;
    } else if (key.substr(i, 2) == "\xc5\xbf") {
      folded.push_back('s');
      i += 2;
    } else if (key.substr(i, 3) == "\xe2\x84\xaa") {
      folded.push_back('k');
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return folded;
}

template <std::size_t N>
Slot matchKey(std::string_view key, const KeyField (&fields)[N]) {
  for (const KeyField& field : fields) {
    if (key == field.name) return field.slot;
  }
  const std::optional<std::string> folded = foldKey(key);
  if (!folded) return Slot::Skip;
  for (const KeyField& field : fields) {
    if (*folded == field.name) return field.slot;
  }
  return Slot::Skip;
}

std::optional<std::int64_t> wholeNumber(std::string_view literal) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  return value;
}

template <typename ResultT>
class Handler final : public nlohmann::json_sax<nlohmann::json> {
  static constexpr bool kList = std::is_same_v<ResultT, RecordList>;

 public:
  explicit Handler(std::string_view body) : body_(body), cursor_(body) {}

  bool null() override {
    cursor_.next();
    const Slot slot = currentSlot();
    if (slot == Slot::ErrorEntry) envelope_.Errors.emplace_back();
    if constexpr (kList) {
      if (slot == Slot::ResultEntry) envelope_.Result.emplace_back();
    }
    return valueDone();
  }

  bool boolean(bool value) override {
    cursor_.next();
    const Slot slot = currentSlot();
    if (slot == Slot::Success) {
      envelope_.Success = value;
    } else if (slot == Slot::Proxied) {
      record().Proxied = value;
    } else {
      mismatch(slot, "bool");
    }
    return valueDone();
  }

  bool number_integer(number_integer_t /*value*/) override { return number(); }
  bool number_unsigned(number_unsigned_t /*value*/) override { return number(); }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return number(); }

  bool string(string_t& value) override {
    cursor_.next();
    const Slot slot = currentSlot();
    switch (slot) {
      case Slot::ErrorEntry: envelope_.Errors.push_back(std::move(value)); break;
      case Slot::ID: record().ID = std::move(value); break;
      case Slot::Type: record().Type = std::move(value); break;
      case Slot::Name: record().Name = std::move(value); break;
      case Slot::Content: record().Content = std::move(value); break;
      default: mismatch(slot, "string"); break;
    }
    return valueDone();
  }

  bool binary(binary_t& /*value*/) override { return true; }  // JSON text has none

  bool start_object(std::size_t /*elements*/) override {
    cursor_.next();
    const Slot slot = currentSlot();
    Frame frame = Frame::SkippedObject;
    if (slot == Slot::Top) {
      frame = Frame::Envelope;
    } else if (slot == (kList ? Slot::ResultEntry : Slot::Result)) {
      if constexpr (kList) envelope_.Result.emplace_back();
      frame = Frame::Record;
    } else {
      mismatch(slot, "object");
    }
    return open(frame, Last::ObjectStart);
  }

  bool key(string_t& name) override {
    cursor_.next();
    switch (frames_.back()) {
      case Frame::Envelope: keySlot_ = matchKey(name, kEnvelopeKeys); break;
      case Frame::Record: keySlot_ = matchKey(name, kRecordKeys); break;
      default: keySlot_ = Slot::Skip; break;
    }
    last_ = Last::Key;
    return true;
  }

  bool end_object() override { return containerDone(); }

  bool start_array(std::size_t /*elements*/) override {
    cursor_.next();
    const Slot slot = currentSlot();
    Frame frame = Frame::SkippedArray;
    if (slot == Slot::Errors) {
      envelope_.Errors.clear();
      frame = Frame::ErrorArray;
    } else if (kList && slot == Slot::Result) {
      if constexpr (kList) envelope_.Result.clear();
      frame = Frame::RecordArray;
    } else {
      mismatch(slot, "array");
    }
    return open(frame, Last::ArrayStart);
  }

  bool end_array() override { return containerDone(); }

  bool parse_error(std::size_t position, const std::string& /*lastToken*/,
                   const nlohmann::json::exception& /*error*/) override {
    // The parser counts a read past the end as one more character.
    const std::size_t lastRead = position == 0 ? 0 : position - 1;
    syntaxError_ = syntaxMessage(body_, cursor_.position(), lastRead, expectation());
    return false;
  }

  [[nodiscard]] Result<CloudflareResponse<ResultT>> finish(bool parsed) && {
    if (syntaxError_) return fail(std::move(*syntaxError_));
    if (!parsed) return fail(std::string(kUnexpectedEnd));
    if (mismatch_) return fail(std::move(*mismatch_));
    return std::move(envelope_);
  }

 private:
  enum class Last : std::uint8_t { Nothing, ObjectStart, ArrayStart, Key, Value };

  Slot currentSlot() const {
    if (frames_.empty()) return Slot::Top;
    switch (frames_.back()) {
      case Frame::ErrorArray: return Slot::ErrorEntry;
      case Frame::RecordArray: return Slot::ResultEntry;
      case Frame::SkippedArray: return Slot::Skip;
      default: return keySlot_;
    }
  }

  // Only reached with the record frame open.
  CloudflareDNSRecord& record() {
    if constexpr (kList) {
      return envelope_.Result.back();
    } else {
      return envelope_.Result;
    }
  }

  bool number() {
    const std::string_view literal = cursor_.next();
    const Slot slot = currentSlot();
    const std::optional<std::int64_t> whole = slot == Slot::TTL ? wholeNumber(literal) : std::nullopt;
    if (whole) {
      record().TTL = *whole;
    } else {
      mismatch(slot, "number " + std::string(literal));
    }
    return valueDone();
  }

  bool open(Frame frame, Last last) {
    frames_.push_back(frame);
    last_ = last;
    return true;
  }

  bool valueDone() {
    last_ = Last::Value;
    return true;
  }

  bool containerDone() {
    cursor_.next();
    frames_.pop_back();
    return valueDone();
  }

  // Records the first value of the wrong kind; decoding goes on regardless.
  void mismatch(Slot slot, std::string_view kind) {
    if (slot == Slot::Skip || mismatch_) return;
    if (slot == Slot::Top) {
      mismatch_ = "cannot decode " + std::string(kind) + " into value of type object";
      return;
    }
    std::string_view path;
    std::string_view type;
    switch (slot) {
      case Slot::Success: path = "success", type = "bool"; break;
      case Slot::Errors: path = "errors", type = "list"; break;
      case Slot::ErrorEntry: path = "errors", type = "string"; break;
      case Slot::Result: path = "result", type = kList ? "list" : "object"; break;
      case Slot::ResultEntry: path = "result", type = "object"; break;
      case Slot::ID: path = "result.id", type = "string"; break;
      case Slot::Type: path = "result.type", type = "string"; break;
      case Slot::Name: path = "result.name", type = "string"; break;
      case Slot::Content: path = "result.content", type = "string"; break;
      case Slot::Proxied: path = "result.proxied", type = "bool"; break;
      case Slot::TTL: path = "result.ttl", type = "int64"; break;
      case Slot::Top:
      case Slot::Skip: break;
    }
    mismatch_ = "cannot decode " + std::string(kind) + " into field " + std::string(path) + " of type " +
                std::string(type);
  }

  Expect expectation() const {
    switch (last_) {
      case Last::Nothing:
      case Last::ArrayStart: return Expect::Value;
      case Last::ObjectStart: return Expect::Key;
      case Last::Key: return Expect::Colon;
      case Last::Value: break;
    }
    if (frames_.empty()) return Expect::End;
    const Frame frame = frames_.back();
    const bool inArray = frame == Frame::ErrorArray || frame == Frame::RecordArray || frame == Frame::SkippedArray;
    return inArray ? Expect::ArrayNext : Expect::ObjectNext;
  }

  std::string_view body_;
  TokenCursor cursor_;
  CloudflareResponse<ResultT> envelope_;
  std::vector<Frame> frames_;
  Slot keySlot_ = Slot::Skip;
  Last last_ = Last::Nothing;
  std::optional<std::string> mismatch_;
  std::optional<std::string> syntaxError_;
};

template <typename ResultT>
Result<CloudflareResponse<ResultT>> decode(std::string_view body) {
  // The parser skips a byte order mark silently; it is not white space.
  if (!body.empty() && body.front() == '\xef') {
    return fail(invalidCharacter(body.front(), lookingFor(Expect::Value)));
  }
  try {
    const std::string text = parserText(body);
    Handler<ResultT> handler(body);
    const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &handler);
    return std::move(handler).finish(parsed);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

Result<RecordListResponse> decodeRecordList(std::string_view body) { return decode<RecordList>(body); }

Result<RecordResponse> decodeRecord(std::string_view body) { return decode<CloudflareDNSRecord>(body); }

std::string formatErrorList(const std::vector<std::string>& errors) {
  std::string text = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text.append(errors[i]);
  }
  text.push_back(']');
  return text;
}

}  // namespace zarquel
