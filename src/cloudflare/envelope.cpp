#include "cloudflare/envelope.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/ascii.h"
#include "base/strings.h"
#include "cloudflare/json_lexer.h"

namespace zarquel {
namespace {

using RecordList = std::vector<CloudflareDNSRecord>;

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

  JSONLexer lexer_;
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
