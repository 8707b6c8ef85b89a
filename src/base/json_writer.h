// The JSON writing rules of request bodies: compact objects, members in the
// order given (callers give them in byte order of their keys), strings escaped
// so that "<", ">" and "&" become \u003c, \u003e and \u0026, U+2028/U+2029
// become \u2028/\u2029 and each byte of invalid UTF-8 becomes \ufffd. Log
// lines write their strings through the same walk with rules of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarquel::json {

// Request bodies use the short forms \b and \f too and escape "<", ">" and
// "&"; log lines keep "<", ">" and "&" raw and write every control byte other
// than line feed, carriage return and tab as \u00XX. Findings shown to a
// person (zarquel-check -json) take the request body's rules and also write
// the invisible controls of utf8::isInvisibleControl as \uXXXX, so that a
// terminal showing the line neither obeys nor reorders them.
enum class Escaping { requestBody, logLine, findings };

// Appends `text` as a JSON string, quotes included, escaped for a request body.
void appendString(std::string& out, std::string_view text);
void appendString(std::string& out, std::string_view text, Escaping escaping);

// Builds one compact object member by member.
class ObjectWriter {
 public:
  explicit ObjectWriter(Escaping escaping = Escaping::requestBody) : escaping_(escaping) {}
  ObjectWriter& add(std::string_view key, std::string_view value);
  ObjectWriter& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
  ObjectWriter& add(std::string_view key, bool value);
  ObjectWriter& add(std::string_view key, std::int64_t value);
  // The finished object; the writer is left empty.
  [[nodiscard]] std::string finish();

 private:
  void key(std::string_view key);
  Escaping escaping_;
  std::string out_ = "{";
};

}  // namespace zarquel::json
