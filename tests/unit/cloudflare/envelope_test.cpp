/*
 * Pins how a response body of the Cloudflare API is decoded into a list of DNS records or into a
 * single one, and how its errors are printed. Each case sends a body through decodeRecordList or
 * decodeRecord; describe then flattens the outcome into one line, which is compared with the
 * wanted text. A changed field or message thus shows up as a plain string difference. Both
 * parameterised suites share the case type and the constants for expected records. Two further
 * tests cover very deep nesting and the format of an error list.
 */
#include "cloudflare/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zarquel {
namespace {

using namespace std::string_literals;

std::string describe(const CloudflareDNSRecord& r) {
  return "{id:\"" + r.ID + "\" type:\"" + r.Type + "\" name:\"" + r.Name + "\" content:\"" + r.Content +
         "\" proxied:" + (r.Proxied ? "true" : "false") + " ttl:" + std::to_string(r.TTL) + "}";
}

// Prints the two fields that both kinds of response share. An error object has become one text by
// then: message "DNS Validation Error" with code 1004 and a chain element with code 9005 reads
// "DNS Validation Error (1004): Content for A record must be a valid IPv4 address. (9005)".
// Entries are separated by a single space without quotes, so the entries "a" and "b" print the
// same as one entry "a b".
std::string describeHead(bool success, const std::vector<std::string>& errors) {
  return std::string("success:") + (success ? "true" : "false") + " errors:" + formatErrorList(errors);
}

// The whole outcome on one line: the error message, or every field decoded.
std::string describe(const Result<RecordListResponse>& decoded) {
  // A failed result holds no response, so this must come before the fields are read. The prefix
  // keeps a failure apart from the decoded form, which starts with "success:".
  if (!decoded) return "error: " + decoded.error().message();
  std::string text = describeHead(decoded->Success, decoded->Errors) + " result:[";
  for (std::size_t i = 0; i < decoded->Result.size(); ++i) {
    // The space goes before every record but the first, so an empty list prints as "result:[]". A
    // null or absent result prints the same, which is how the cases state that all three mean no
    // records.
    text += (i > 0 ? " " : "") + describe(decoded->Result[i]);
  }
  return text + "]";
}

// The single record stands without brackets. A null or absent result still prints a record here,
// the one with all fields at their zero values, because the response holds a record and not a
// list.
std::string describe(const Result<RecordResponse>& decoded) {
  if (!decoded) return "error: " + decoded.error().message();
  return describeHead(decoded->Success, decoded->Errors) + " result:" + describe(decoded->Result);
}

// What a record prints as when nothing was stored in it. It is expected for a null or absent
// single result and for a null element in a list, which still takes up a place there. Being a
// string_view, it is turned into a std::string wherever it is joined to other text.
constexpr std::string_view kNoRecord = R"({id:"" type:"" name:"" content:"" proxied:false ttl:0})";
// What a body decodes to when nothing in it is recognised: an empty object, a literal null, or
// keys that match no field. Success starts out false, so such a body does not pass for a good
// answer. The key "succéss" ends here, whereas keys spelt with the long s U+017F do match.
const std::string kZeroList = "success:false errors:[] result:[]";
const std::string kFFFD = "\uFFFD";

// One body and the single line it must come to, used by both suites.
struct Case {
  // Becomes the last part of the test's name, so it may hold letters, digits and underscores and
  // must be unique within its suite. The two suites can share a name, as they do with TTLFraction.
  std::string name;
  // A std::string because a body may contain NUL bytes. Those cases build it with the s suffix,
  // which keeps the full length. From a plain literal, "{}\0{}" would end at the first NUL and
  // decode as an empty object instead of failing on the byte after it.
  std::string body;
  // Either the decoded fields or "error: " and the message. Syntax messages name the offending
  // byte: a printable one as itself, as in 'x', a control byte or one beyond ASCII in hexadecimal,
  // as in '\x01' or '\xef'. Input that stops too early reads "unexpected end of JSON input"
  // wherever it was cut.
  std::string want;
};

// GoogleTest prints a parameter with this operator when a test fails. Without it the output would
// be a dump of the object's raw bytes.
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

// Given as the last argument of both instantiations. It makes the tests selectable by a readable
// name; by default GoogleTest would number them, and the numbers would shift whenever a case is
// inserted.
std::string caseName(const testing::TestParamInfo<Case>& param) { return param.param.name; }

// Runs the list decoder. Two kinds of failure are kept apart in its cases. A syntax error anywhere
// wins over a value of the wrong type, even one that came earlier: {"success":"yes", reports the
// end of input and not the string. Among wrong types the first in the body is reported, even if a
// later repeat of the same key would have been right. A wrong type inside a key that is skipped
// does not count.
class DecodeRecordList : public testing::TestWithParam<Case> {};

// The overload of describe is picked by the decoder's result type. A time to live must be written
// as an integer that fits 64 signed bits: 9223372036854775807 is taken and 9223372036854775808
// refused. 300.0 and 3e2 are refused too, although their values are whole, and the message quotes
// the number as the body spelt it.
TEST_P(DecodeRecordList, Decodes) { EXPECT_EQ(describe(decodeRecordList(GetParam().body)), GetParam().want); }

// Also the wanted record for a body with keys in capitals and for one full of further keys, which
// shows that neither leaves a trace in the result. The suite for single records uses it as well.
const std::string kRecordR1 = R"({id:"r1" type:"A" name:"home" content:"192.0.2.1" proxied:false ttl:300})";
// Shares type and name with the first record and differs in the other fields, so swapped records
// or a value carried over from one element to the next would be seen.
const std::string kRecordR2 = R"({id:"r2" type:"A" name:"home" content:"192.0.2.9" proxied:true ttl:1})";

// Repeated lists are merged by position, traced here for LaterListKeepsEarlierFieldsAndGrows. The
// first list leaves r1, proxied, ttl 5. The second sets element 0 to ttl 7 and id x, and adds r2.
// The third sets the id of element 0 back to r1 and gives element 1 ttl 1. The outcome is r1 with
// proxied true and ttl 7, then r2 with ttl 1. A later list that is shorter cuts the result to its
// own length.
INSTANTIATE_TEST_SUITE_P(
    Envelope, DecodeRecordList,
    testing::Values(
        // What a lookup meets.
        Case{"TwoRecordsInOrder",
             R"({"success":true,"errors":[],"result":[)"
             R"({"id":"r1","type":"A","name":"home","content":"192.0.2.1","proxied":false,"ttl":300},)"
             R"({"id":"r2","type":"A","name":"home","content":"192.0.2.9","proxied":true,"ttl":1}]})",
             "success:true errors:[] result:[" + kRecordR1 + " " + kRecordR2 + "]"},
        Case{"EmptyList", R"({"success":true,"errors":[],"result":[]})", "success:true errors:[] result:[]"},
        Case{"NullResult", R"({"success":true,"result":null})", "success:true errors:[] result:[]"},
        Case{"AbsentResult", R"({"success":true})", "success:true errors:[] result:[]"},
        Case{"FailureWithErrors", R"({"success":false,"errors":["a","b"],"result":[{"id":"r1"}]})",
             R"(success:false errors:[a b] result:[{id:"r1" type:"" name:"" content:"" proxied:false ttl:0}])"},
        Case{"NullErrors", R"({"success":false,"errors":null})", kZeroList},
        Case{"EmptyObject", "{}", kZeroList},
        Case{"LiteralNull", " null ", kZeroList},
        Case{"RecordWithoutContent", R"({"success":true,"result":[{"id":"r1"}]})",
             R"(success:true errors:[] result:[{id:"r1" type:"" name:"" content:"" proxied:false ttl:0}])"},
        Case{"SurroundingWhiteSpace", " \t\r\n{\"success\":true}\n", "success:true errors:[] result:[]"},

        // Keys in any case, with the two non-ASCII characters that fold onto s and k.
        Case{"KeysInCapitals",
             R"({"SUCCESS":true,"Errors":["x"],"Result":[{"ID":"r1","TYPE":"A","Name":"home",)"
             R"("CONTENT":"192.0.2.1","ProXied":false,"TTL":300}]})",
             "success:true errors:[x] result:[" + kRecordR1 + "]"},
        Case{"LongSFoldsOntoS", "{\"\u017Fucce\u017F\u017F\":true,\"re\u017Fult\":[]}",
             "success:true errors:[] result:[]"},
        Case{"EscapedKey", R"({"\u0073uccess":true})", "success:true errors:[] result:[]"},
        Case{"OtherNonASCIIMatchesNothing", "{\"succ\u00E9ss\":true}", kZeroList},

        // Further keys are skipped whatever their values.
        Case{"FurtherKeysOfEveryType",
             R"({"messages":[],"result_info":{"page":1,"per_page":[20,{"a":null}]},"n":-0,"big":1e999,)"
             R"("huge":123456789012345678901234567890,"tiny":-1e-999,"f":false,"s":"x","z":null,)"
             R"("success":true,"result":[{"zone_id":"z","meta":{"auto_added":false,"x":[[[]]]},)"
             R"("id":"r1","type":"A","name":"home","content":"192.0.2.1","proxied":false,"ttl":300,)"
             R"("locked":false,"created_on":"2024-01-01T00:00:00Z","priority":1.5,"tags":[1e400]}]})",
             "success:true errors:[] result:[" + kRecordR1 + "]"},

        // Repeated keys are decoded in turn, the later over the earlier; a
        // later list ends at its own length, its elements decoded over the
        // earlier ones; null stores the zero value.
        Case{"RepeatedKeyLaterWins", R"({"success":true,"success":false,"errors":["a"],"errors":["b","c"]})",
             "success:false errors:[b c] result:[]"},
        Case{"LaterListDecodesOverEarlierElements",
             R"({"result":[{"id":"r1"},{"id":"r2"}],"result":[{"content":"9"}]})",
             R"(success:false errors:[] result:[{id:"r1" type:"" name:"" content:"9" proxied:false ttl:0}])"},
        Case{"LaterListKeepsEarlierFieldsAndGrows",
             R"({"Result":[{"id":"r1","proxied":true,"ttl":5}],"result":[{"ttl":7,"id":"x"},{"id":"r2"}],)"
             R"("RESULT":[{"id":"r1"},{"ttl":1}],"errors":["a","b"],"errors":["c"]})",
             R"(success:false errors:[c] result:[{id:"r1" type:"" name:"" content:"" proxied:true ttl:7} )"
             R"({id:"r2" type:"" name:"" content:"" proxied:false ttl:1}])"},
        Case{"LaterEmptyListEmpties", R"({"success":true,"errors":["a"],"result":[{"id":"r1"}],"errors":[],)"
                                      R"("result":[]})",
             "success:true errors:[] result:[]"},
        Case{"LaterNullResets",
             R"({"success":true,"success":null,"errors":["a"],"errors":null,)"
             R"("result":[{"id":"r1","type":"A","proxied":true,"ttl":5,"id":null,"proxied":null,"ttl":null}]})",
             R"(success:false errors:[] result:[{id:"" type:"A" name:"" content:"" proxied:false ttl:0}])"},
        Case{"LaterNullResultMeansNoRecord", R"({"success":true,"result":[{"id":"r1"}],"result":null})",
             "success:true errors:[] result:[]"},
        Case{"NullElements", R"({"errors":[null,"a"],"result":[null]})",
             "success:false errors:[ a] result:[" + std::string(kNoRecord) + "]"},
        Case{"NullElementsOverEarlierElements",
             R"({"errors":["x","y"],"errors":[null,"b"],"result":[{"id":"r1"},{"id":"r2"}],)"
             R"("result":[null,{"content":"c"}]})",
             "success:false errors:[ b] result:[" + std::string(kNoRecord) +
                 R"( {id:"r2" type:"" name:"" content:"c" proxied:false ttl:0}])"},
        Case{"MismatchInEarlierOccurrenceStillReported", R"({"success":"yes","success":true})",
             "error: cannot decode string into field success of type bool"},

        // Bytes that are not valid UTF-8 never fail a string, in a field or in
        // a key: each bad unit (one byte of an invalid, truncated or overlong
        // sequence, an escaped surrogate without its other half) reads as
        // U+FFFD.
        Case{"InvalidUTF8InErrors",
             "{\"errors\":[\"caf\xE9\",\"\xFF\",\"\xE2\x82\",\"\xC0\xAF\",\"\xE0\x80\xAF\",\"\xED\xA0\x80\","
             "\"\xF4\x90\x80\x80\",\"\x80x\",\"\xF0\x9F\x98\"]}",
             "success:false errors:[caf" + kFFFD + " " + kFFFD + " " + kFFFD + kFFFD + " " + kFFFD + kFFFD + " " +
                 kFFFD + kFFFD + kFFFD + " " + kFFFD + kFFFD + kFFFD + " " + kFFFD + kFFFD + kFFFD + kFFFD + " " +
                 kFFFD + "x " + kFFFD + kFFFD + kFFFD + "] result:[]"},
        Case{"InvalidUTF8InRecordFields",
             "{\"success\":true,\"result\":[{\"id\":\"r\xFF" "1\",\"type\":\"\xC3\",\"name\":\"h\xC3\xA9\xC3\","
             "\"content\":\"192.0.2.1\x80\"}]}",
             "success:true errors:[] result:[{id:\"r" + kFFFD + "1\" type:\"" + kFFFD + "\" name:\"h\u00E9" + kFFFD +
                 "\" content:\"192.0.2.1" + kFFFD + "\" proxied:false ttl:0}]"},
        Case{"InvalidUTF8InIgnoredKeysAndValues",
             "{\"x\xFF\":\"\xC3\",\"meta\":{\"\xE2\x82\":[\"\xF5\"],\"\\ud800\":1},\"success\":true,"
             "\"result\":[{\"comment\":\"\xC0\",\"id\":\"r1\"}]}",
             R"(success:true errors:[] result:[{id:"r1" type:"" name:"" content:"" proxied:false ttl:0}])"},
        Case{"KeyWithInvalidByteMatchesNothing", "{\"succ\xFF" "ess\":true,\"succ\\udc00ess\":true}", kZeroList},
        Case{"LoneSurrogateEscapes",
             R"({"errors":["\ud800","\udc00x","\ud83d!","\ud800\u0041","\udc00\ud800","\ud800\ud83d\ude00",)"
             R"("\uDBFF\uDFFF","\ud800\n"]})",
             "success:false errors:[" + kFFFD + " " + kFFFD + "x " + kFFFD + "! " + kFFFD + "A " + kFFFD + kFFFD + " " +
                 kFFFD + "\U0001F600 \U0010FFFF " + kFFFD + "\n] result:[]"},
        Case{"BadEscapeAfterLoneSurrogate", R"({"errors":["\ud800\u00g1"]})",
             "error: invalid character 'g' in \\u hexadecimal character escape"},
        Case{"TruncatedAfterLoneSurrogate", R"({"errors":["\ud800\u00)", "error: unexpected end of JSON input"},

        // Texts as decoded, never trimmed.
        Case{"EscapesDecoded", R"({"errors":["tab\there \"q\" \u00e9 \ud83d\ude00 \/"],"result":[{"content":" 192.0.2.1 "}]})",
             "success:false errors:[tab\there \"q\" \u00e9 \U0001F600 /] result:[{id:\"\" type:\"\" name:\"\" "
             "content:\" 192.0.2.1 \" proxied:false ttl:0}]"},

        // Integers that fit a signed 64-bit time to live, and numbers that do not.
        Case{"TTLRange", R"({"result":[{"ttl":9223372036854775807},{"ttl":-9223372036854775808},{"ttl":-0}]})",
             R"(success:false errors:[] result:[{id:"" type:"" name:"" content:"" proxied:false ttl:9223372036854775807} )"
             R"({id:"" type:"" name:"" content:"" proxied:false ttl:-9223372036854775808} )"
             R"({id:"" type:"" name:"" content:"" proxied:false ttl:0}])"},
        Case{"TTLFraction", R"({"success":true,"result":[{"id":"r1","ttl":1.5}]})",
             "error: cannot decode number 1.5 into field result.ttl of type int64"},
        Case{"TTLExponent", R"({"result":[{"ttl":3e2}]})",
             "error: cannot decode number 3e2 into field result.ttl of type int64"},
        Case{"TTLWholeFraction", R"({"result":[{"ttl":300.0}]})",
             "error: cannot decode number 300.0 into field result.ttl of type int64"},
        Case{"TTLAboveRange", R"({"result":[{"ttl":9223372036854775808}]})",
             "error: cannot decode number 9223372036854775808 into field result.ttl of type int64"},
        Case{"TTLBelowRange", R"({"result":[{"ttl":-9223372036854775809}]})",
             "error: cannot decode number -9223372036854775809 into field result.ttl of type int64"},
        Case{"TTLBeyondDouble", R"({"result":[{"ttl":1E+400}]})",
             "error: cannot decode number 1E+400 into field result.ttl of type int64"},
        Case{"TTLString", R"({"result":[{"ttl":"300"}]})",
             "error: cannot decode string into field result.ttl of type int64"},
        Case{"TTLBool", R"({"result":[{"ttl":true}]})",
             "error: cannot decode bool into field result.ttl of type int64"},

        // Values of the wrong kind.
        // Error objects as the API sends them: the message, the code when it
        // is a whole number, then each readable element of the chain, nested
        // chains included. Other keys, and parts of another kind, are ignored.
        Case{"ErrorObject",
             R"({"success":false,"errors":[{"code":10000,"message":"Authentication error"}],"messages":[],)"
             R"("result":null})",
             "success:false errors:[Authentication error (10000)] result:[]"},
        Case{"ErrorObjectWithChain",
             R"({"success":false,"errors":[{"code":1004,"message":"DNS Validation Error","error_chain":[)"
             R"({"code":9005,"message":"Content for A record must be a valid IPv4 address."}]}]})",
             "success:false errors:[DNS Validation Error (1004): Content for A record must be a valid IPv4 "
             "address. (9005)] result:[]"},
        Case{"ErrorObjectShapes",
             R"({"errors":["text",{"message":"no code"},{"code":-7,"message":"negative","documentation_url":"u"},)"
             R"({"message":"odd codes","code":1.5},{"code":"7","message":"quoted code"},)"
             R"({"MESSAGE":"cased","Code":3,"Error_Chain":[{"message":"inner"}]},)"
             R"({"message":"nested","error_chain":["skipped",{"code":5},null,{"message":"a","code":1,)"
             R"("error_chain":[{"message":"b","code":2}]},{"message":"c"}]},)"
             R"({"message":"later wins","message":"kept","code":1,"code":null,)"
             R"("error_chain":[{"message":"dropped"}],"error_chain":{"message":"not a list"}},)"
             R"({"message":"no chain","error_chain":[[{"message":"deeper list"}],{"message":{"a":1}}]}]})",
             "success:false errors:[text no code negative (-7) odd codes quoted code cased (3): inner "
             "nested: a (1): b (2): c kept no chain] result:[]"},
        Case{"ErrorObjectsDecodeOverEarlierEntries",
             R"({"errors":["x",{"message":"y"}],"errors":[{"message":"a","code":1},"b"]})",
             "success:false errors:[a (1) b] result:[]"},
        Case{"ErrorObjectWithoutMessage", R"({"success":false,"errors":[{"code":9109}]})",
             "error: cannot decode object into field errors of type string"},
        Case{"ErrorObjectMessageNotText", R"({"errors":[{"message":5,"error_chain":[{"message":"a"}]}]})",
             "error: cannot decode object into field errors of type string"},
        Case{"ErrorObjectLaterNullMessage", R"({"errors":[{"message":"a","message":null}]})",
             "error: cannot decode object into field errors of type string"},
        Case{"ErrorObjectMismatchInTurn", R"({"success":"no","errors":[{}],"result":5})",
             "error: cannot decode string into field success of type bool"},
        Case{"ErrorEntryList", R"({"errors":[["a"]]})", "error: cannot decode array into field errors of type string"},
        Case{"ErrorEntryBool", R"({"errors":[true]})", "error: cannot decode bool into field errors of type string"},
        Case{"ErrorEntryNumber", R"({"errors":["a",7]})", "error: cannot decode number 7 into field errors of type string"},
        Case{"ErrorsObject", R"({"success":false,"errors":{"a":1}})",
             "error: cannot decode object into field errors of type list"},
        Case{"ErrorsString", R"({"errors":"a"})", "error: cannot decode string into field errors of type list"},
        Case{"SuccessString", R"({"success":"true"})", "error: cannot decode string into field success of type bool"},
        Case{"SuccessNegativeZero", R"({"success":-0})", "error: cannot decode number -0 into field success of type bool"},
        Case{"ResultObject", R"({"success":true,"result":{"id":"r1"}})",
             "error: cannot decode object into field result of type list"},
        Case{"ResultEntryString", R"({"result":["r1"]})", "error: cannot decode string into field result of type object"},
        Case{"IDNumber", R"({"result":[{"id":5}]})", "error: cannot decode number 5 into field result.id of type string"},
        Case{"TypeArray", R"({"result":[{"type":["A"]}]})", "error: cannot decode array into field result.type of type string"},
        Case{"NameBool", R"({"result":[{"name":false}]})", "error: cannot decode bool into field result.name of type string"},
        Case{"ContentObject", R"({"result":[{"content":{}}]})",
             "error: cannot decode object into field result.content of type string"},
        Case{"ProxiedString", R"({"result":[{"proxied":"no"}]})",
             "error: cannot decode string into field result.proxied of type bool"},
        Case{"FirstMismatchReported", R"({"success":"yes","errors":5,"result":[{"ttl":1.5}]})",
             "error: cannot decode string into field success of type bool"},
        Case{"MismatchInsideSkippedValueIgnored", R"({"other":{"success":"yes","errors":5}})", kZeroList},
        Case{"TopLevelArray", R"([{"success":true}])", "error: cannot decode array into value of type object"},
        Case{"TopLevelString", R"("ok")", "error: cannot decode string into value of type object"},
        Case{"TopLevelNumber", "12.50", "error: cannot decode number 12.50 into value of type object"},
        Case{"TopLevelBool", "true", "error: cannot decode bool into value of type object"},

        // Not one JSON value.
        Case{"EmptyBody", "", "error: unexpected end of JSON input"},
        Case{"WhiteSpaceOnly", " \n\t ", "error: unexpected end of JSON input"},
        Case{"HTMLPage", "<html><body><h1>502 Bad Gateway</h1></body></html>",
             "error: invalid character '<' looking for beginning of value"},
        Case{"TruncatedInObject", R"({"success":true,"result":[{"id":"r1")",
             "error: unexpected end of JSON input"},
        Case{"TruncatedInString", R"({"success":true,"errors":["ab)", "error: unexpected end of JSON input"},
        Case{"TruncatedInLiteral", R"({"success":tr)", "error: unexpected end of JSON input"},
        Case{"TruncatedInNumber", R"({"result":[{"ttl":-)", "error: unexpected end of JSON input"},
        Case{"TruncatedAfterComma", R"({"errors":["a",)", "error: unexpected end of JSON input"},
        Case{"TrailingGarbage", R"({"success":true}x)", "error: invalid character 'x' after top-level value"},
        Case{"SecondValue", "{} {}", "error: invalid character '{' after top-level value"},
        Case{"NULAfterValue", "{}\0{}"s, "error: invalid character '\\x00' after top-level value"},
        Case{"ByteOrderMark", "\xEF\xBB\xBF{}", "error: invalid character '\\xef' looking for beginning of value"},
        Case{"SyntaxBeatsEarlierMismatch", R"({"success":"yes",)", "error: unexpected end of JSON input"},
        Case{"MissingColon", R"({"success" true})", "error: invalid character 't' after object key"},
        Case{"MissingComma", R"({"success":true "errors":[]})",
             "error: invalid character '\"' after object key:value pair"},
        Case{"MissingCommaInArray", R"({"errors":["a" "b"]})", "error: invalid character '\"' after array element"},
        Case{"LiteralRunsOn", R"({"errors":[truex]})", "error: invalid character 'x' after array element"},
        Case{"TrailingCommaInArray", R"({"errors":["a",]})",
             "error: invalid character ']' looking for beginning of value"},
        Case{"TrailingCommaInObject", R"({"success":true,})",
             "error: invalid character '}' looking for beginning of object key string"},
        Case{"NumberAsKey", R"({1:2})", "error: invalid character '1' looking for beginning of object key string"},
        Case{"SingleQuotes", R"({'success':true})",
             "error: invalid character '\\'' looking for beginning of object key string"},
        Case{"MissingValue", R"({"success":})", "error: invalid character '}' looking for beginning of value"},
        Case{"ControlCharacterInString", "{\"errors\":[\"a\x01\"]}",
             "error: invalid character '\\x01' in string literal"},
        Case{"ControlCharacterInKey", "{\"a\tb\":1}", "error: invalid character '\\x09' in string literal"},
        Case{"BadEscape", R"({"errors":["\q"]})", "error: invalid character 'q' in string escape code"},
        Case{"BadHexEscape", R"({"errors":["\u00g1"]})",
             "error: invalid character 'g' in \\u hexadecimal character escape"},
        // Outside strings any byte beyond ASCII is a syntax error, valid
        // UTF-8 (a no-break space) or not.
        Case{"InvalidUTF8AfterValue", "{\"success\":true}\xFF", "error: invalid character '\\xff' after top-level value"},
        Case{"InvalidUTF8ForKey", "{\xC3\xA9:1}", "error: invalid character '\\xc3' looking for beginning of object key string"},
        Case{"InvalidUTF8ForValue", "{\"errors\":[\x80]}", "error: invalid character '\\x80' looking for beginning of value"},
        Case{"InvalidUTF8ForColon", "{\"success\"\xFF:true}", "error: invalid character '\\xff' after object key"},
        Case{"InvalidUTF8AfterMember", "{\"n\":1\xE9}", "error: invalid character '\\xe9' after object key:value pair"},
        Case{"InvalidUTF8InLiteral", "{\"success\":tru\xE9}",
             "error: invalid character '\\xe9' in literal true (expecting 'e')"},
        Case{"InvalidUTF8InNumber", "{\"n\":-\xE9}", "error: invalid character '\\xe9' in numeric literal"},
        Case{"NoBreakSpaceIsNoWhiteSpace", "{\"success\":\xC2\xA0true}",
             "error: invalid character '\\xc2' looking for beginning of value"},
        Case{"MisspeltLiteral", R"({"success":ture})", "error: invalid character 'u' in literal true (expecting 'r')"},
        Case{"MisspeltNull", R"({"result":nul})", "error: invalid character '}' in literal null (expecting 'l')"},
        Case{"MinusAlone", R"({"result":[{"ttl":-x}]})", "error: invalid character 'x' in numeric literal"},
        Case{"DoubleMinusBeforeHugeNumber", R"({"n":--1e999})", "error: invalid character '-' in numeric literal"},
        Case{"HugeNumberOutOfPlace", R"({"errors":[1 -1e999]})", "error: invalid character '-' after array element"},
        Case{"BareDecimalPoint", R"({"n":1.})", "error: invalid character '}' after decimal point in numeric literal"},
        Case{"BareExponent", R"({"n":1e+})", "error: invalid character '}' in exponent of numeric literal"},
        Case{"LeadingZero", R"({"n":012})", "error: invalid character '1' after object key:value pair"},
        Case{"NULInString", "{\"errors\":[\"a\0\"]}"s, "error: invalid character '\\x00' in string literal"}),
    caseName);

// Runs the decoder for one record. It needs a suite of its own because the two decoders want
// opposite shapes: here a list under "result" is the mismatch, while the list decoder refuses an
// object there.
class DecodeRecord : public testing::TestWithParam<Case> {};

// Same comparison as for lists, with the describe overload that prints one record.
TEST_P(DecodeRecord, Decodes) { EXPECT_EQ(describe(decodeRecord(GetParam().body)), GetParam().want); }

// The merge rule holds for a single record as well: after {"id":"r1","ttl":1} a second result with
// ttl 2 and a content keeps the id and replaces the ttl, while a later null resets the whole
// record. Success is reported as the body states it and is not worked out from the errors, so true
// together with a listed warning stays true. An error object with a message is turned into text,
// and one without a message fails the decoding.
INSTANTIATE_TEST_SUITE_P(
    Envelope, DecodeRecord,
    testing::Values(
        Case{"SuccessWithRecord",
             R"({"success":true,"errors":[],"messages":[],"result":{"id":"r1","type":"A","name":"home",)"
             R"("content":"192.0.2.1","proxied":false,"ttl":300,"meta":{"auto_added":false}}})",
             "success:true errors:[] result:" + kRecordR1},
        Case{"SuccessWithErrorStrings", R"({"success":true,"errors":["warning"]})",
             "success:true errors:[warning] result:" + std::string(kNoRecord)},
        Case{"FailureWithErrors", R"({"success":false,"errors":["a","b"],"result":null})",
             "success:false errors:[a b] result:" + std::string(kNoRecord)},
        Case{"RepeatedRecordMerges", R"({"result":{"id":"r1","ttl":1},"Result":{"ttl":2,"content":"192.0.2.1"}})",
             R"(success:false errors:[] result:{id:"r1" type:"" name:"" content:"192.0.2.1" proxied:false ttl:2})"},
        Case{"LaterNullResetsRecord", R"({"success":true,"result":{"id":"r1","ttl":1},"result":null})",
             "success:true errors:[] result:" + std::string(kNoRecord)},
        Case{"InvalidUTF8InErrorsAndRecord",
             "{\"success\":false,\"errors\":[\"denied \xFF\"],\"result\":{\"content\":\"\xC3\",\"\xE9\":1}}",
             "success:false errors:[denied " + kFFFD + "] result:{id:\"\" type:\"\" name:\"\" content:\"" + kFFFD +
                 "\" proxied:false ttl:0}"},
        Case{"ResultList", R"({"success":true,"result":[{"id":"r1"}]})",
             "error: cannot decode array into field result of type object"},
        Case{"TTLFraction", R"({"success":true,"result":{"id":"r1","ttl":1.5}})",
             "error: cannot decode number 1.5 into field result.ttl of type int64"},
        Case{"ErrorEntryObject", R"({"success":false,"errors":[{"code":9109}]})",
             "error: cannot decode object into field errors of type string"},
        Case{"RecordGone",
             R"({"success":false,"errors":[{"code":81044,"message":"Record does not exist."}],"messages":[],)"
             R"("result":null})",
             "success:false errors:[Record does not exist. (81044)] result:" + std::string(kNoRecord)},
        Case{"HTMLPage", "<!DOCTYPE html>", "error: invalid character '<' looking for beginning of value"}),
    caseName);

// Nesting is bounded by nothing but memory; neither the parser nor the
// decoder may recurse over it.
TEST(Envelope, DeepNestingDoesNotExhaustTheStack) {
  // Deep enough that one stack frame per level would overrun a stack of ordinary size, so a
  // recursive step would crash the test instead of failing a comparison.
  constexpr std::size_t kDepth = 1'000'000;
  // Kept as two strings so that one of the bodies can leave out the closing half.
  const std::string open(kDepth, '['), close(kDepth, ']');
  // The deep value sits under a key that is not known, so it has to be parsed and then skipped.
  // The success before it must still come through.
  EXPECT_EQ(describe(decodeRecordList(R"({"success":true,"deep":)" + open + close + "}")),
            "success:true errors:[] result:[]");
  // The input ends with a million lists open, which must give the ordinary message for a truncated
  // body.
  EXPECT_EQ(describe(decodeRecordList(R"({"success":true,"deep":)" + open)),
            "error: unexpected end of JSON input");
  // The text is well formed, so it gets past the parser and fails on its outermost type.
  EXPECT_EQ(describe(decodeRecordList(open + close)), "error: cannot decode array into value of type object");
  std::string objects;
  // The same for objects, at 125,000 levels. Every level repeats a key, so the text grows by five
  // bytes for each one opened.
  for (std::size_t i = 0; i < kDepth / 8; ++i) objects += R"({"a":)";
  // The nest is itself the result object. Its key "a" is no field of a record, so everything below
  // is skipped and the record keeps its zero values. The number 1 is the innermost value.
  EXPECT_EQ(describe(decodeRecord(R"({"result":)" + objects + "1" + std::string(kDepth / 8, '}') + "}")),
            "success:false errors:[] result:" + std::string(kNoRecord));

  // A chain is read 16 levels deep, the entry included; below that its
  // elements are skipped, however deep they go.
  const auto chain = [](std::size_t depth) {
    // Builds one entry that contains the given number of nested errors, all with the message "m".
    // A depth of 1 gives {"errors":[{"message":"m","error_chain":[]}]}, so the innermost chain is
    // an empty list.
    std::string body = R"({"errors":[)";
    for (std::size_t i = 0; i < depth; ++i) body += R"({"message":"m","error_chain":[)";
    // Closes the list and then the object of each level, the reverse of the order in which they
    // were opened.
    for (std::size_t i = 0; i < depth; ++i) body += "]}";
    return body + "]}";
  };
  std::string sixteen = "m";
  // Starts at 1 because the first "m" is already there: fifteen more make sixteen.
  for (int i = 1; i < 16; ++i) sixteen += ": m";
  // Exactly at the limit, so all sixteen messages are expected.
  EXPECT_EQ(describe(decodeRecordList(chain(16))), "success:false errors:[" + sixteen + "] result:[]");
  // 31,250 levels come to the same text. What lies below the sixteenth is dropped without an error
  // and without a mark in the message.
  EXPECT_EQ(describe(decodeRecordList(chain(kDepth / 32))), "success:false errors:[" + sixteen + "] result:[]");
}

TEST(Envelope, FormatErrorList) {
  EXPECT_EQ(formatErrorList({}), "[]");
  EXPECT_EQ(formatErrorList({"a", "b"}), "[a b]");
  // An empty entry keeps its place and leaves two spaces in a row. A null element in the errors
  // shows up the same way, as in "[ a]".
  EXPECT_EQ(formatErrorList({"Authentication error", "", "x"}), "[Authentication error  x]");
}

}  // namespace
}  // namespace zarquel
