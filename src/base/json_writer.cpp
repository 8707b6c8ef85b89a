/*
 * Appends JSON to a string, escaping by the chosen rule set. Each add() goes through key(), which
 * places the comma, the quoted key and the colon, and then writes its value; finish() closes the
 * object. Strings, keys included, go through appendString, which treats ASCII bytes one at a time
 * and decodes the rest as UTF-8.
 */
#include "base/json_writer.h"

#include "base/ascii.h"
#include "base/utf8.h"

namespace zarquel::json {
namespace {

void appendHexEscape(std::string& out, char32_t c) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hexDigit(static_cast<unsigned>(c >> shift));
}

// The one place where the two rule sets differ: ASCII bytes.
void appendAscii(std::string& out, unsigned char byte, Escaping escaping) {
  switch (byte) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (escaping != Escaping::logLine) {
    switch (byte) {
      case '\b': out += "\\b"; return;
      case '\f': out += "\\f"; return;
      case '<':
      case '>':
      case '&': appendHexEscape(out, byte); return;
      default: break;
    }
  }
  if (byte < 0x20) {
    appendHexEscape(out, byte);
  } else {
    out += static_cast<char>(byte);
  }
}

}  // namespace

void appendString(std::string& out, std::string_view text) { appendString(out, text, Escaping::requestBody); }

void appendString(std::string& out, std::string_view text, Escaping escaping) {
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      appendAscii(out, byte, escaping);
      ++pos;
      continue;
    }
    const utf8::Decoded decoded = utf8::decodeAt(text, pos);
    // Invalid bytes become the escaped replacement character U+FFFD, so the output stays valid
    // UTF-8 whatever the input.
    if (!decoded.valid) {
      out += "\\ufffd";
    } else if (decoded.codepoint == 0x2028 || decoded.codepoint == 0x2029 ||
               (escaping == Escaping::findings && utf8::isInvisibleControl(decoded.codepoint))) {
      // Line and paragraph separators end a line in JavaScript source, so
      // they never appear raw in any output.
      appendHexEscape(out, decoded.codepoint);
    } else {
      out.append(text, pos, decoded.length);
    }
    pos += decoded.length;
  }
  out += '"';
}

ObjectWriter& ObjectWriter::add(std::string_view key, std::string_view value) {
  this->key(key);
  appendString(out_, value, escaping_);
  return *this;
}

ObjectWriter& ObjectWriter::add(std::string_view key, bool value) {
  this->key(key);
  out_ += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::add(std::string_view key, std::int64_t value) {
  this->key(key);
  out_ += std::to_string(value);
  return *this;
}

std::string ObjectWriter::finish() {
  out_ += '}';
  // Moves the buffer out, so this must be the last call on the writer.
  return std::move(out_);
}

void ObjectWriter::key(std::string_view key) {
  // A buffer longer than its opening brace already holds a member: `{` takes no comma, `{"a":1`
  // does. Keys are not compared, so adding one twice writes it twice.
  if (out_.size() > 1) out_ += ',';
  appendString(out_, key, escaping_);
  out_ += ':';
}

}  // namespace zarquel::json
