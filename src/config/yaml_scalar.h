// The YAML 1.1 reading of a scalar's text, which the configuration follows:
// the null and boolean words, integers in four bases with underscores, and
// numbers with a fraction or an exponent, truncated. Pure functions over the
// text, and the kind of a scalar node from its tag or its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/yaml_document.h"

namespace zarquel::yaml {

// How a scalar's text reads as a number.
struct Number {
  enum class Form { none, integer, fraction };  // fraction: has a fraction or an exponent
  Form form = Form::none;
  std::optional<std::int64_t> value;  // empty when outside the signed 64-bit range
  friend bool operator==(const Number&, const Number&) = default;
};

// Integers in base 10, 16 (0x), 8 (0o, or a leading zero unless an 8 or a 9
// follows) and 2 (0b), prefixes in either case, underscores ignored anywhere
// among the digits, an optional sign; or a fraction or an exponent (".inf"
// and ".nan" among them), truncated towards zero.
[[nodiscard]] Number readNumber(std::string_view text);

// The boolean words of YAML 1.1 (y, yes, on, true, n, no, off, false), each
// also Capitalised or in CAPITALS. true and false count only where `plain`
// (the text is not known to be text already).
[[nodiscard]] std::optional<bool> readBoolean(std::string_view text, bool plain);

// "", "~", "null", "Null" or "NULL".
[[nodiscard]] bool isNullWord(std::string_view text);

// What a scalar is, from its tag or, untagged and unquoted, from its text;
// foreign: a tag that its text does not fit, or one the configuration does
// not know.
enum class ScalarKind { null, boolean, integer, number, text, foreign };

// The kind of the scalar node `id`.
[[nodiscard]] ScalarKind scalarKindOf(const Document& doc, NodeId id);

}  // namespace zarquel::yaml
