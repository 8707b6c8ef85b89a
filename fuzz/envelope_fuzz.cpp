// Both instances of the answer decoder, checked against properties of the
// decoding rules rather than against another parser:
// - a failure is a syntax message or a type mismatch, and both instances
//   agree on the syntax of every body;
// - decoded texts are valid UTF-8, and no byte beyond ASCII stands outside a
//   string of a body that decodes;
// - a body decodes exactly like the same body with each bad UTF-8 unit in its
//   strings replaced by U+FFFD;
// - a body decodes exactly like the same body with the case of its keys
//   changed, long s and Kelvin sign standing in for s and k;
// - a decoded envelope written out as JSON decodes to itself;
// - an object's members given twice decode as once; a null appended for a
//   list empties that list alone, and a null appended for any other field
//   (a single record, a list element, a record's field) changes nothing; a
//   list appended for a field ends it at the new list's length, keeping the
//   earlier elements it decodes over.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json_writer.h"
#include "base/utf8.h"
#include "cloudflare/envelope.h"
#include "fuzz_support.h"

namespace {

using namespace zarquel;

bool isValidUTF8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decodeAt(text, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

bool isJSONWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Variants of the body made by one lexical walk. The walk finds strings the
// way any tokenizer must up to the first syntax error (a quote outside a
// string opens one, an unescaped quote closes it); past that error the
// decoder reads nothing, so what the walk does there does not matter. The
// bytes of escapes are never changed, so a syntax error names the same
// character in every variant.
struct Variants {
  std::string replaced;        // bad units in strings as U+FFFD
  std::string keysRecased;     // letters of keys in the other case; s and k non-ASCII
  bool highByteOutside = false;  // a byte beyond ASCII outside any string
};

void recase(std::string& out, char c) {
  if (c == 's' || c == 'S') {
    out.append("\xC5\xBF");  // U+017F, folds onto s
  } else if (c == 'k' || c == 'K') {
    out.append("\xE2\x84\xAA");  // U+212A, folds onto k
  } else if (c >= 'a' && c <= 'z') {
    out.push_back(static_cast<char>(c - 'a' + 'A'));
  } else if (c >= 'A' && c <= 'Z') {
    out.push_back(static_cast<char>(c - 'A' + 'a'));
  } else {
    out.push_back(c);
  }
}

Variants variantsOf(std::string_view body) {
  Variants v;
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (c != '"') {
      v.highByteOutside = v.highByteOutside || static_cast<unsigned char>(c) >= 0x80;
      v.replaced.push_back(c);
      v.keysRecased.push_back(c);
      ++i;
      continue;
    }
    // One string, quotes included: its raw bytes, and its recased form,
    // which is used when a colon follows it.
    std::string raw(1, '"');
    std::string recased(1, '"');
    v.replaced.push_back('"');
    ++i;
    bool closed = false;
    while (i < body.size() && !closed) {
      const char s = body[i];
      std::size_t length = 1;
      if (s == '\\') {
        length = i + 1 < body.size() && body[i + 1] == 'u' ? 6 : 2;
        length = std::min(length, body.size() - i);
      } else if (static_cast<unsigned char>(s) >= 0x80) {
        const utf8::Decoded d = utf8::decodeAt(body, i);
        length = d.length;
        if (!d.valid) {
          raw.push_back(s);
          recased.push_back(s);
          v.replaced.append("\xEF\xBF\xBD");
          ++i;
          continue;
        }
      }
      const std::string_view unit = body.substr(i, length);
      raw.append(unit);
      v.replaced.append(unit);
      if (length == 1) {
        recase(recased, s);
      } else {
        recased.append(unit);
      }
      closed = s == '"';
      i += length;
    }
    std::size_t after = i;
    while (after < body.size() && isJSONWhiteSpace(body[after])) ++after;
    const bool isKey = closed && after < body.size() && body[after] == ':';
    v.keysRecased.append(isKey ? recased : raw);
  }
  return v;
}

bool sameRecord(const CloudflareDNSRecord& a, const CloudflareDNSRecord& b) {
  return a.ID == b.ID && a.Type == b.Type && a.Name == b.Name && a.Content == b.Content &&
         a.Proxied == b.Proxied && a.TTL == b.TTL;
}

bool sameResult(const CloudflareDNSRecord& a, const CloudflareDNSRecord& b) { return sameRecord(a, b); }

bool sameResult(const std::vector<CloudflareDNSRecord>& a, const std::vector<CloudflareDNSRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!sameRecord(a[i], b[i])) return false;
  }
  return true;
}

template <typename ResultT>
bool sameEnvelope(const CloudflareResponse<ResultT>& a, const CloudflareResponse<ResultT>& b) {
  return a.Success == b.Success && a.Errors == b.Errors && sameResult(a.Result, b.Result);
}

template <typename ResultT>
bool sameOutcome(const Result<CloudflareResponse<ResultT>>& a, const Result<CloudflareResponse<ResultT>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().message() == b.error().message();
  return sameEnvelope(*a, *b);
}

bool isSyntaxMessage(std::string_view m) {
  return m == "unexpected end of JSON input" || m.starts_with("invalid character ");
}

bool recordIsValidUTF8(const CloudflareDNSRecord& r) {
  return isValidUTF8(r.ID) && isValidUTF8(r.Type) && isValidUTF8(r.Name) && isValidUTF8(r.Content);
}

std::string recordJSON(const CloudflareDNSRecord& r) {
  // Members in an order of their own, so the writer does not merely mirror
  // the decoder's table.
  std::string out = "{\"ttl\":" + std::to_string(r.TTL) + ",\"proxied\":" + (r.Proxied ? "true" : "false");
  const auto member = [&out](std::string_view key, std::string_view text) {
    out.append(",\"").append(key).append("\":");
    json::appendString(out, text);
  };
  member("content", r.Content);
  member("name", r.Name);
  member("type", r.Type);
  member("id", r.ID);
  return out + "}";
}

template <typename ResultT>
std::string envelopeJSON(const CloudflareResponse<ResultT>& e) {
  std::string out = "{\"errors\":[";
  for (std::size_t i = 0; i < e.Errors.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::appendString(out, e.Errors[i]);
  }
  out += "],\"result\":";
  if constexpr (std::is_same_v<ResultT, CloudflareDNSRecord>) {
    out += recordJSON(e.Result);
  } else {
    out.push_back('[');
    for (std::size_t i = 0; i < e.Result.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += recordJSON(e.Result[i]);
    }
    out.push_back(']');
  }
  return out + ",\"success\":" + (e.Success ? "true" : "false") + "}";
}

// The members of a body that is one object, without its braces; empty when
// it is not one or has none.
std::string_view membersOf(std::string_view body) {
  std::size_t begin = 0;
  std::size_t end = body.size();
  while (begin < end && isJSONWhiteSpace(body[begin])) ++begin;
  while (end > begin && isJSONWhiteSpace(body[end - 1])) --end;
  if (end - begin < 2 || body[begin] != '{' || body[end - 1] != '}') return {};
  std::string_view members = body.substr(begin + 1, end - begin - 2);
  for (const char c : members) {
    if (!isJSONWhiteSpace(c)) return members;
  }
  return {};
}

template <typename ResultT, typename Decode>
Result<CloudflareResponse<ResultT>> check(std::string_view body, const Variants& variants, Decode decode) {
  const Result<CloudflareResponse<ResultT>> decoded = decode(body);

  ZQ_FUZZ_CHECK(sameOutcome(decoded, decode(variants.replaced)));
  ZQ_FUZZ_CHECK(sameOutcome(decoded, decode(variants.keysRecased)));

  if (!decoded) {
    const std::string& m = decoded.error().message();
    ZQ_FUZZ_CHECK(isSyntaxMessage(m) || m.starts_with("cannot decode "));
    if (isSyntaxMessage(m)) return decoded;
  } else {
    ZQ_FUZZ_CHECK(!variants.highByteOutside);
    for (const std::string& entry : decoded->Errors) ZQ_FUZZ_CHECK(isValidUTF8(entry));
    if constexpr (std::is_same_v<ResultT, CloudflareDNSRecord>) {
      ZQ_FUZZ_CHECK(recordIsValidUTF8(decoded->Result));
    } else {
      for (const CloudflareDNSRecord& r : decoded->Result) ZQ_FUZZ_CHECK(recordIsValidUTF8(r));
    }
    const Result<CloudflareResponse<ResultT>> again = decode(envelopeJSON(*decoded));
    ZQ_FUZZ_CHECK(again && sameEnvelope(*again, *decoded));
  }

  // From here the body is one JSON value: it decodes, or fails on a type.
  const std::string_view members = membersOf(body);
  if (members.empty()) return decoded;
  const std::string open = "{" + std::string(members) + ",";
  ZQ_FUZZ_CHECK(sameOutcome(decoded, decode(open + std::string(members) + "}")));
  if (!decoded) return decoded;

  constexpr bool kList = !std::is_same_v<ResultT, CloudflareDNSRecord>;
  const auto decodesTo = [&decode](const CloudflareResponse<ResultT>& want, const std::string& body) {
    return sameOutcome(Result<CloudflareResponse<ResultT>>(want), decode(body));
  };
  ZQ_FUZZ_CHECK(decodesTo(*decoded, open + R"("Success":null})"));
  CloudflareResponse<ResultT> want = *decoded;
  want.Errors.clear();
  ZQ_FUZZ_CHECK(decodesTo(want, open + R"("errors":null})"));
  want = *decoded;
  if constexpr (kList) want.Result.clear();
  ZQ_FUZZ_CHECK(decodesTo(want, open + R"("RESULT":null})"));
  const std::string nullFields = R"({"id":null,"type":null,"name":null,"content":null,"proxied":null,"ttl":null})";
  want = *decoded;
  if constexpr (kList) {
    want.Result.resize(1);
    ZQ_FUZZ_CHECK(decodesTo(want, open + R"("result":[null]})"));
    ZQ_FUZZ_CHECK(decodesTo(want, open + R"("result":[)" + nullFields + "]}"));
  } else {
    ZQ_FUZZ_CHECK(decodesTo(want, open + R"("result":)" + nullFields + "}"));
  }
  want = *decoded;
  want.Errors.resize(std::min<std::size_t>(want.Errors.size(), 1));
  if (!want.Errors.empty()) ZQ_FUZZ_CHECK(decodesTo(want, open + R"("errors":[null]})"));

  // A later list ends at its own length, its elements decoded over the
  // earlier ones.
  want = *decoded;
  want.Errors.clear();
  ZQ_FUZZ_CHECK(decodesTo(want, open + R"("errors":[]})"));
  if constexpr (kList) {
    want = *decoded;
    want.Result.resize(1);
    ZQ_FUZZ_CHECK(decodesTo(want, open + R"("result":[{}]})"));
  }
  return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::asText(data, size);
  const Variants variants = variantsOf(body);
  const auto list =
      check<std::vector<CloudflareDNSRecord>>(body, variants, [](std::string_view b) { return decodeRecordList(b); });
  const auto record = check<CloudflareDNSRecord>(body, variants, [](std::string_view b) { return decodeRecord(b); });

  // The grammar is the same for both instances.
  const bool listSyntax = !list && isSyntaxMessage(list.error().message());
  const bool recordSyntax = !record && isSyntaxMessage(record.error().message());
  ZQ_FUZZ_CHECK(listSyntax == recordSyntax);
  if (listSyntax) ZQ_FUZZ_CHECK(list.error().message() == record.error().message());
  if (list) ZQ_FUZZ_CHECK(formatErrorList(list->Errors).starts_with("[") && formatErrorList(list->Errors).ends_with("]"));
  return 0;
}
