// Both instances of the answer decoder, checked against nlohmann's DOM parser
// as an oracle. A body decodes exactly when it is one JSON value that is null
// or an object whose fields each hold a value of their type; what decodes
// holds what the DOM holds; a failure is one of the decoder's own messages,
// a syntax message exactly when the DOM refuses the text.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloudflare/envelope.h"
#include "fuzz_support.h"

namespace {

using namespace zarquel;
using nlohmann::json;

// Keys match a field when equal to its name under Unicode case folding; the
// field names are lower-case ASCII, onto which only the ASCII capitals, U+017F
// (long s) and U+212A (Kelvin sign) fold.
std::optional<std::string> fold(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size();) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
    } else if (key.substr(i, 2) == "\xc5\xbf") {
      out.push_back('s');
      i += 2;
    } else if (key.substr(i, 3) == "\xe2\x84\xaa") {
      out.push_back('k');
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool nullOr(const json& v, bool (json::*is)() const noexcept) { return v.is_null() || (v.*is)(); }

bool isInt64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max();
  return v.is_number_integer();
}

bool recordFits(const json& record) {
  for (const auto& [key, value] : record.items()) {
    const auto name = fold(key);
    if (!name) continue;
    if (*name == "id" || *name == "type" || *name == "name" || *name == "content") {
      if (!nullOr(value, &json::is_string)) return false;
    } else if (*name == "proxied") {
      if (!nullOr(value, &json::is_boolean)) return false;
    } else if (*name == "ttl") {
      if (!value.is_null() && !isInt64(value)) return false;
    }
  }
  return true;
}

bool envelopeFits(const json& top, bool list) {
  if (top.is_null()) return true;
  if (!top.is_object()) return false;
  for (const auto& [key, value] : top.items()) {
    const auto name = fold(key);
    if (!name || value.is_null()) continue;
    if (*name == "success" && !value.is_boolean()) return false;
    if (*name == "errors") {
      if (!value.is_array()) return false;
      for (const json& entry : value) {
        if (!nullOr(entry, &json::is_string)) return false;
      }
    }
    if (*name == "result") {
      if (!list) {
        if (!value.is_object() || !recordFits(value)) return false;
        continue;
      }
      if (!value.is_array()) return false;
      for (const json& entry : value) {
        if (entry.is_null()) continue;
        if (!entry.is_object() || !recordFits(entry)) return false;
      }
    }
  }
  return true;
}

// The field of `object` whose key folds to `name`; null when there is none.
const json& field(const json& object, std::string_view name) {
  static const json none;
  if (!object.is_object()) return none;
  for (const auto& [key, value] : object.items()) {
    if (fold(key) == name) return value;
  }
  return none;
}

std::string textOf(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

void checkRecord(const CloudflareDNSRecord& got, const json& want) {
  ZQ_FUZZ_CHECK(got.ID == textOf(field(want, "id")));
  ZQ_FUZZ_CHECK(got.Type == textOf(field(want, "type")));
  ZQ_FUZZ_CHECK(got.Name == textOf(field(want, "name")));
  ZQ_FUZZ_CHECK(got.Content == textOf(field(want, "content")));
  const json& proxied = field(want, "proxied");
  ZQ_FUZZ_CHECK(got.Proxied == (proxied.is_boolean() && proxied.get<bool>()));
  const json& ttl = field(want, "ttl");
  ZQ_FUZZ_CHECK(got.TTL == (ttl.is_null() ? 0 : ttl.get<std::int64_t>()));
}

template <typename ResultT>
void checkEnvelope(const CloudflareResponse<ResultT>& got, const json& want) {
  const json& success = field(want, "success");
  ZQ_FUZZ_CHECK(got.Success == (success.is_boolean() && success.get<bool>()));
  std::vector<std::string> errors;
  for (const json& entry : field(want, "errors")) errors.push_back(textOf(entry));
  ZQ_FUZZ_CHECK(got.Errors == errors);
  const json& result = field(want, "result");
  if constexpr (std::is_same_v<ResultT, CloudflareDNSRecord>) {
    checkRecord(got.Result, result);
  } else {
    ZQ_FUZZ_CHECK(got.Result.size() == (result.is_array() ? result.size() : 0));
    for (std::size_t i = 0; i < got.Result.size(); ++i) checkRecord(got.Result[i], result[i]);
  }
}

bool isSyntaxMessage(std::string_view m) {
  return m == "unexpected end of JSON input" || m.starts_with("invalid character ") ||
         m == "invalid surrogate pair escape in string literal" ||
         m == "incomplete UTF-8 sequence in string literal" || m.starts_with("invalid UTF-8 byte ");
}

// What the DOM parser makes of the body.
struct Oracle {
  enum class Verdict { refused, parsed, unknown } verdict = Verdict::unknown;
  json value;
  bool repeatedKeys = false;  // the DOM keeps only the last of them
};

Oracle consult(std::string_view body) {
  Oracle oracle;
  // The DOM parser skips a byte order mark, which is no white space.
  if (body.starts_with("\xEF\xBB\xBF")) {
    oracle.verdict = Oracle::Verdict::refused;
    return oracle;
  }
  std::vector<std::set<std::string>> keys;
  const auto watch = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    if (event == json::parse_event_t::object_end) keys.pop_back();
    if (event == json::parse_event_t::key && !keys.empty()) {
      const std::string key = parsed.get<std::string>();
      const std::string folded = fold(key).value_or("\x01" + key);
      oracle.repeatedKeys = oracle.repeatedKeys || !keys.back().insert(folded).second;
    }
    return true;
  };
  // The DOM parser takes a NUL byte for the end of the input; it is as
  // invalid as 0x01 wherever it stands.
  std::string text(body);
  std::replace(text.begin(), text.end(), '\0', '\x01');
  try {
    oracle.value = json::parse(text, watch);
    oracle.verdict = Oracle::Verdict::parsed;
  } catch (const json::parse_error&) {
    oracle.verdict = Oracle::Verdict::refused;
  } catch (const json::exception&) {
    // A number beyond a double's range: the DOM gives up where the decoder
    // need not (it skips such a number, or reports it as a mismatch).
  }
  return oracle;
}

template <typename ResultT>
void check(const Result<CloudflareResponse<ResultT>>& decoded, const Oracle& oracle) {
  constexpr bool list = !std::is_same_v<ResultT, CloudflareDNSRecord>;
  if (!decoded) {
    const std::string& m = decoded.error().message();
    const bool syntax = isSyntaxMessage(m);
    ZQ_FUZZ_CHECK(syntax || m.starts_with("cannot decode "));
    if (oracle.verdict == Oracle::Verdict::refused) ZQ_FUZZ_CHECK(syntax);
    if (oracle.verdict == Oracle::Verdict::parsed) {
      ZQ_FUZZ_CHECK(!syntax);
      if (!oracle.repeatedKeys) ZQ_FUZZ_CHECK(!envelopeFits(oracle.value, list));
    }
    return;
  }
  ZQ_FUZZ_CHECK(oracle.verdict != Oracle::Verdict::refused);
  if (oracle.verdict == Oracle::Verdict::parsed && !oracle.repeatedKeys) {
    ZQ_FUZZ_CHECK(envelopeFits(oracle.value, list));
    checkEnvelope(*decoded, oracle.value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::asText(data, size);
  const Oracle oracle = consult(body);
  const auto list = decodeRecordList(body);
  check(list, oracle);
  const auto record = decodeRecord(body);
  check(record, oracle);
  if (list) ZQ_FUZZ_CHECK(formatErrorList(list->Errors).starts_with("["));
  return 0;
}
