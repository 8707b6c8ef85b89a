#include "cloudflare/envelope.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/ascii.h"
#include "base/escape.h"
#include "base/text.h"
#include "base/utf8.h"

namespace zarquel {
namespace {

using RecordList = std::vector<CloudflareDNSRecord>;

// ---------------------------------------------------------------------------
// Syntax error messages.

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

// ---------------------------------------------------------------------------
// The tokenizer. It reads the body once, front to back, and never looks at a
// byte twice except for the one escape that may follow a high surrogate.
// Inside strings every byte is accepted: a unit that is not valid UTF-8 (one
// byte of an invalid, truncated or overlong sequence, or an escaped surrogate
// without its other half) reads as U+FFFD, so that a stray byte in a comment
// or message cannot make a whole answer unreadable. Outside strings the
// grammar is strict.

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte that stands for itself in a string: printable ASCII but the quote
// and the backslash.
bool isPlainStringByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

// Each scanning step returns false on a syntax error, leaving its message in
// fault().
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  void skipWhiteSpace() {
    while (pos_ < text_.size() && isWhiteSpace(text_[pos_])) ++pos_;
  }
  [[nodiscard]] bool atEnd() const { return pos_ >= text_.size(); }
  [[nodiscard]] char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }

  // The string whose opening quote is the next byte, decoded into `*out`
  // (replacing what it held), or only checked when `out` is null.
  [[nodiscard]] bool string(std::string* out) {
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

  // The number whose first byte ('-' or a digit) is next, exactly as written.
  [[nodiscard]] bool number(std::string_view& literal) {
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

  // The literal `word`, whose first byte is next.
  [[nodiscard]] bool literal(std::string_view word) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (pos_ + i >= text_.size()) return unexpectedEnd();
      if (text_[pos_ + i] != word[i]) {
        return invalid(text_[pos_ + i], "in literal " + std::string(word) + " (expecting " + quoteChar(word[i]) + ")");
      }
    }
    pos_ += word.size();
    return true;
  }

  [[nodiscard]] bool invalid(char c, std::string_view where) {
    fault_ = invalidCharacter(c, where);
    return false;
  }

  [[nodiscard]] bool unexpectedEnd() {
    fault_ = Text(std::string(kUnexpectedEnd));
    return false;
  }

  [[nodiscard]] Text takeFault() && { return std::move(fault_); }

 private:
  void skipDigits() {
    while (pos_ < text_.size() && isAsciiDigit(text_[pos_])) ++pos_;
  }

  bool digitsFollow(std::string_view where) {
    if (pos_ >= text_.size()) return unexpectedEnd();
    if (!isAsciiDigit(text_[pos_])) return invalid(text_[pos_], where);
    skipDigits();
    return true;
  }

  // The escape whose backslash is next.
  bool escape(std::string* out) {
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

  bool unicodeEscape(std::string* out) {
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

  std::optional<char32_t> lowSurrogateEscape() const {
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

  std::string_view text_;
  std::size_t pos_ = 0;
  Text fault_;
};

// ---------------------------------------------------------------------------
// Mapping keys and values to fields.

// What the value being read is meant to fill.
enum class Slot : std::uint8_t {
  Top, Success, Errors, ErrorEntry, Result, ResultEntry,
  ID, Type, Name, Content, Proxied, TTL,
  // The parts of an error object, and an element of its chain.
  ErrorMessage, ErrorCode, ErrorChain, ChainEntry,
  Skip,
};

// An open container, as far as decoding cares. The only stack the decoder
// keeps: nesting costs one byte per level and no recursion.
enum class Frame : std::uint8_t {
  Envelope, ErrorArray, RecordArray, Record, ErrorObject, ChainArray, SkippedObject, SkippedArray,
};

// An error object being read: `errors` entries and the elements of their
// `error_chain` lists. Each part is taken from its last occurrence; a value
// of another kind leaves the part unset rather than failing the answer.
struct ErrorObject {
  std::optional<std::string> message;
  std::optional<std::int64_t> code;
  std::string chain;  // ": " and each readable element of the last error_chain list
};

// Chains nest no deeper than this, counting the entry itself; deeper
// elements are skipped unread. Real chains are one or two deep, and each
// level copies the text of those below it.
constexpr std::size_t kMaxErrorDepth = 16;

struct KeyField {
  std::string_view name;
  Slot slot;
};

constexpr KeyField kEnvelopeKeys[] = {
    {"success", Slot::Success}, {"errors", Slot::Errors}, {"result", Slot::Result}};
constexpr KeyField kRecordKeys[] = {
    {"id", Slot::ID},          {"type", Slot::Type},       {"name", Slot::Name},
    {"content", Slot::Content}, {"proxied", Slot::Proxied}, {"ttl", Slot::TTL}};
constexpr KeyField kErrorKeys[] = {
    {"message", Slot::ErrorMessage}, {"code", Slot::ErrorCode}, {"error_chain", Slot::ErrorChain}};

// `key` folded for comparison with the field names, which are lower-case
// ASCII. Besides the ASCII letters only two characters fold onto an ASCII
// letter: U+017F (long s) onto s and U+212A (Kelvin sign) onto k. A key with
// any other non-ASCII character matches no field.
std::optional<std::string> foldKey(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    const char c = key[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      folded.push_back(asciiLower(c));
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

// The element at `index` of a list being decoded over its earlier content:
// an element the list already has is decoded over, a new one starts at zero.
template <typename T>
T& claimElement(std::vector<T>& list, std::size_t& index) {
  if (index == list.size()) list.emplace_back();
  return list[index++];
}

// What the grammar allows next.
enum class Expect : std::uint8_t {
  Value,         // after a colon or a comma in an array, and at the start
  ValueOrClose,  // right after '['
  Key,           // after a comma in an object
  KeyOrClose,    // right after '{'
  Colon,         // after a key
  Next,          // after a value inside a container
  End,           // after the top-level value
};

// Reads the body into the envelope as it goes: every value is stored, or
// skipped and checked, the moment the tokenizer has read it. Repeated keys
// are decoded in turn, the later over the earlier; null empties a list and
// leaves anything else as it was.
template <typename ResultT>
class EnvelopeDecoder {
  static constexpr bool kList = std::is_same_v<ResultT, RecordList>;

 public:
  explicit EnvelopeDecoder(std::string_view body) : lexer_(body) {}

  [[nodiscard]] Result<CloudflareResponse<ResultT>> run() && {
    if (!read()) return fail(std::move(lexer_).takeFault());
    if (mismatch_) return fail(std::move(*mismatch_));
    return std::move(envelope_);
  }

 private:
  bool read() {
    while (true) {
      lexer_.skipWhiteSpace();
      if (lexer_.atEnd()) return expect_ == Expect::End || lexer_.unexpectedEnd();
      const char c = lexer_.peek();
      switch (expect_) {
        case Expect::ValueOrClose:
          if (c == ']') {
            closeContainer();
            break;
          }
          [[fallthrough]];
        case Expect::Value:
          if (!value(c)) return false;
          break;
        case Expect::KeyOrClose:
          if (c == '}') {
            closeContainer();
            break;
          }
          [[fallthrough]];
        case Expect::Key:
          if (c != '"') return lexer_.invalid(c, "looking for beginning of object key string");
          if (!key()) return false;
          expect_ = Expect::Colon;
          break;
        case Expect::Colon:
          if (c != ':') return lexer_.invalid(c, "after object key");
          lexer_.advance();
          expect_ = Expect::Value;
          break;
        case Expect::Next:
          if (!next(c)) return false;
          break;
        case Expect::End:
          return lexer_.invalid(c, "after top-level value");
      }
    }
  }

  bool next(char c) {
    const bool inArray = isArray(frames_.back());
    if (c == ',') {
      lexer_.advance();
      expect_ = inArray ? Expect::Value : Expect::Key;
      return true;
    }
    if (c == (inArray ? ']' : '}')) {
      closeContainer();
      return true;
    }
    return lexer_.invalid(c, inArray ? "after array element" : "after object key:value pair");
  }

  bool key() {
    const Frame frame = frames_.back();
    if (frame != Frame::Envelope && frame != Frame::Record && frame != Frame::ErrorObject) {
      keySlot_ = Slot::Skip;
      return lexer_.string(nullptr);
    }
    if (!lexer_.string(&key_)) return false;
    switch (frame) {
      case Frame::Envelope: keySlot_ = matchKey(key_, kEnvelopeKeys); break;
      case Frame::Record: keySlot_ = matchKey(key_, kRecordKeys); break;
      default: keySlot_ = matchKey(key_, kErrorKeys); break;
    }
    return true;
  }

  bool value(char c) {
    const Slot slot = beginValue();
    switch (c) {
      case '{':
        lexer_.advance();
        openObject(slot);
        return true;
      case '[':
        lexer_.advance();
        openArray(slot);
        return true;
      case '"': {
        std::string* field = textField(slot);
        if (!lexer_.string(field)) return false;
        if (field == nullptr) wrongKind(slot, "string");
        break;
      }
      case 't':
      case 'f':
        if (!lexer_.literal(c == 't' ? "true" : "false")) return false;
        boolean(slot, c == 't');
        break;
      case 'n':
        if (!lexer_.literal("null")) return false;
        null(slot);
        break;
      default: {
        if (c != '-' && !isAsciiDigit(c)) return lexer_.invalid(c, "looking for beginning of value");
        std::string_view literal;
        if (!lexer_.number(literal)) return false;
        number(slot, literal);
        break;
      }
    }
    valueDone();
    return true;
  }

  static bool isArray(Frame frame) {
    return frame == Frame::ErrorArray || frame == Frame::RecordArray || frame == Frame::ChainArray ||
           frame == Frame::SkippedArray;
  }

  // The slot of the value about to be read; a list element is claimed here,
  // whatever its kind, so that the list ends at the later list's length.
  Slot beginValue() {
    Slot slot = Slot::Top;
    if (!frames_.empty()) {
      switch (frames_.back()) {
        case Frame::ErrorArray: slot = Slot::ErrorEntry; break;
        case Frame::RecordArray: slot = Slot::ResultEntry; break;
        case Frame::ChainArray: slot = Slot::ChainEntry; break;
        case Frame::SkippedArray: slot = Slot::Skip; break;
        default: slot = keySlot_; break;
      }
    }
    if (slot == Slot::ErrorEntry) errorEntry_ = &claimElement(envelope_.Errors, errorIndex_);
    if constexpr (kList) {
      if (slot == Slot::ResultEntry) record_ = &claimElement(envelope_.Result, resultIndex_);
    } else {
      if (slot == Slot::Result) record_ = &envelope_.Result;
    }
    return slot;
  }

  void openObject(Slot slot) {
    Frame frame = Frame::SkippedObject;
    if (slot == Slot::Top) {
      frame = Frame::Envelope;
    } else if (slot == (kList ? Slot::ResultEntry : Slot::Result)) {
      frame = Frame::Record;
    } else if (slot == Slot::ErrorEntry || (slot == Slot::ChainEntry && errorObjects_.size() < kMaxErrorDepth)) {
      frame = Frame::ErrorObject;
      errorObjects_.emplace_back();
    } else {
      wrongKind(slot, "object");
    }
    frames_.push_back(frame);
    expect_ = Expect::KeyOrClose;
  }

  void openArray(Slot slot) {
    Frame frame = Frame::SkippedArray;
    if (slot == Slot::Errors) {
      errorIndex_ = 0;
      frame = Frame::ErrorArray;
    } else if (kList && slot == Slot::Result) {
      resultIndex_ = 0;
      frame = Frame::RecordArray;
    } else if (slot == Slot::ErrorChain) {
      errorObjects_.back().chain.clear();
      frame = Frame::ChainArray;
    } else {
      wrongKind(slot, "array");
    }
    frames_.push_back(frame);
    expect_ = Expect::ValueOrClose;
  }

  void closeContainer() {
    lexer_.advance();
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame == Frame::ErrorArray) envelope_.Errors.resize(errorIndex_);
    if (frame == Frame::ErrorObject) closeErrorObject();
    if constexpr (kList) {
      if (frame == Frame::RecordArray) envelope_.Result.resize(resultIndex_);
    }
    valueDone();
  }

  void valueDone() { expect_ = frames_.empty() ? Expect::End : Expect::Next; }

  // An error object reads as its message, " (CODE)" when it has a code, and
  // ": " and each readable element of its chain read the same way. One
  // without a text message is a value of the wrong kind as an `errors`
  // entry, and left out as an element of a chain.
  void closeErrorObject() {
    ErrorObject done = std::move(errorObjects_.back());
    errorObjects_.pop_back();
    const bool entry = frames_.back() == Frame::ErrorArray;
    if (!done.message) {
      if (entry) mismatch(Slot::ErrorEntry, "object");
      return;
    }
    std::string text = std::move(*done.message);
    if (done.code) text.append(" (").append(std::to_string(*done.code)).append(")");
    text.append(done.chain);
    if (entry) {
      *errorEntry_ = std::move(text);
    } else {
      errorObjects_.back().chain.append(": ").append(text);
    }
  }

  // The text field that a string in `slot` fills; null where none does.
  std::string* textField(Slot slot) {
    switch (slot) {
      case Slot::ErrorEntry: return errorEntry_;
      case Slot::ErrorMessage: return &errorObjects_.back().message.emplace();
      case Slot::ID: return &record_->ID;
      case Slot::Type: return &record_->Type;
      case Slot::Name: return &record_->Name;
      case Slot::Content: return &record_->Content;
      default: return nullptr;
    }
  }

  void boolean(Slot slot, bool value) {
    if (slot == Slot::Success) {
      envelope_.Success = value;
    } else if (slot == Slot::Proxied) {
      record_->Proxied = value;
    } else {
      wrongKind(slot, "bool");
    }
  }

  void number(Slot slot, std::string_view literal) {
    if (slot == Slot::ErrorCode) {
      errorObjects_.back().code = wholeNumber(literal);
      return;
    }
    const std::optional<std::int64_t> whole = slot == Slot::TTL ? wholeNumber(literal) : std::nullopt;
    if (whole) {
      record_->TTL = *whole;
    } else {
      wrongKind(slot, Text("number ").peer(literal));
    }
  }

  // A null empties a list and leaves every other field, a single record
  // included, as the earlier occurrence set it: `"success":true,
  // "success":null` is a success, and a record whose content was set keeps
  // it.
  void null(Slot slot) {
    switch (slot) {
      case Slot::Errors: envelope_.Errors.clear(); break;
      case Slot::ErrorChain: errorObjects_.back().chain.clear(); break;
      case Slot::Result:
        if constexpr (kList) envelope_.Result.clear();
        break;
      default: break;
    }
  }

  void unsetErrorPart(Slot slot) {
    ErrorObject& object = errorObjects_.back();
    if (slot == Slot::ErrorMessage) object.message.reset();
    if (slot == Slot::ErrorCode) object.code.reset();
    if (slot == Slot::ErrorChain) object.chain.clear();
  }

  // A value of a kind its slot does not take. The parts of an error object
  // and the elements of a chain are read leniently: such a value only leaves
  // its part unset. Anything else is a mismatch.
  void wrongKind(Slot slot, std::string_view kind) { wrongKind(slot, Text(std::string(kind))); }
  void wrongKind(Slot slot, const Text& kind) {
    switch (slot) {
      case Slot::ErrorMessage:
      case Slot::ErrorCode:
      case Slot::ErrorChain: unsetErrorPart(slot); break;
      case Slot::ChainEntry: break;
      default: mismatch(slot, kind); break;
    }
  }

  // Records the first value of the wrong kind; decoding goes on regardless.
  // A number is named by its literal, the body's own text.
  void mismatch(Slot slot, std::string_view kind) { mismatch(slot, Text(std::string(kind))); }
  void mismatch(Slot slot, const Text& kind) {
    if (slot == Slot::Skip || mismatch_) return;
    if (slot == Slot::Top) {
      mismatch_ = Text("cannot decode ").append(kind).own(" into value of type object");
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
      case Slot::ErrorMessage:
      case Slot::ErrorCode:
      case Slot::ErrorChain:
      case Slot::ChainEntry:
      case Slot::Skip: break;
    }
    mismatch_ = Text("cannot decode ").append(kind).own(" into field ").own(path).own(" of type ").own(type);
  }

  Lexer lexer_;
  CloudflareResponse<ResultT> envelope_;
  std::vector<Frame> frames_;
  std::vector<ErrorObject> errorObjects_;  // one per open ErrorObject frame
  Expect expect_ = Expect::Value;
  Slot keySlot_ = Slot::Skip;
  std::string key_;
  // Where the values of the open list element or record go. A record field
  // is only ever read with its record open, and the record list grows only
  // between records, so the pointers stay valid while they are used.
  std::string* errorEntry_ = nullptr;
  CloudflareDNSRecord* record_ = nullptr;
  std::size_t errorIndex_ = 0;
  std::size_t resultIndex_ = 0;
  std::optional<Text> mismatch_;
};

template <typename ResultT>
Result<CloudflareResponse<ResultT>> decode(std::string_view body) {
  return EnvelopeDecoder<ResultT>(body).run();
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
