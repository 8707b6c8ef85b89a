// How a document reads into the settings: its encodings and line breaks,
// every scalar form a field takes, merges and aliases, the problems reported
// and the hostile shapes refused.
#include "config/config.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The cases name only the fields they set and leave the rest at zero, which
// is exactly what a designated initializer that omits them means.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zarquel {

// Readable failure output for whole-record comparisons.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{check_interval " << c.CheckInterval << ", api_token \"" << c.Cloudflare.APIToken << "\", zone_id \""
      << c.Cloudflare.ZoneID << "\", subdomains [";
  for (const SubdomainConfig& s : c.Cloudflare.Subdomains) *os << " {\"" << s.Name << "\" " << s.Proxied << "}";
  *os << " ], logging {\"" << c.Logging.File << "\" \"" << c.Logging.Level << "\"}, retry {" << c.Retry.MaxAttempts
      << " " << c.Retry.DelaySeconds << "}, webhook {" << c.Webhook.Enabled << " \"" << c.Webhook.URL << "\"}}";
}

namespace {

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

Config interval(std::int64_t minutes) { return Config{.CheckInterval = minutes}; }

std::vector<SubdomainConfig> proxiedFlags(std::initializer_list<bool> flags) {
  std::vector<SubdomainConfig> entries;
  for (const bool flag : flags) entries.push_back({.Name = "h", .Proxied = flag});
  return entries;
}

std::string oneProblem(std::string_view line) { return "decoding failed:\n  " + std::string(line); }

std::string repeated(std::string_view item, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += item;
  return text;
}

// Anchors that each hold the one before ten times over: read by copying,
// the last would hold 10^9 scalars.
std::string aliasBomb() {
  std::string text = "a0: &a0 [x]\n";
  for (int i = 1; i <= 9; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) text += (k ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  return text + "cloudflare:\n  subdomains: *a9\n";
}

// Mappings that each merge the one before twice, deep enough that
// searching them without remembering answers would never end.
std::string mergeBomb() {
  std::string text = "m0: &m0 {proxied: on}\n";
  for (int i = 1; i <= 64; ++i) {
    const std::string before = "*m" + std::to_string(i - 1);
    text += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [" + before + ", " + before + "]}\n";
  }
  return text + "cloudflare:\n  subdomains: [{<<: *m64, name: a}]\n";
}

// One long name reached through an alias from a hundred thousand entries:
// 100 MB of names from a file of 500 kB.
std::string aliasedNameBomb() {
  return ".n: &n " + std::string(1000, 'x') + "\ncloudflare:\n  subdomains: [" +
         repeated("{name: *n}, ", 100'000) + "]\n";
}

// Collections nested `levels` deep, the document's own mapping the first,
// under a key that is not read: written in flow style, and in block style.
std::string nestedFlow(std::size_t levels) {
  return "x: " + repeated("[", levels - 1) + repeated("]", levels - 1) + "\ncheck_interval: 5\n";
}

std::string nestedBlock(std::size_t levels) {
  std::string text = "x:\n";
  for (std::size_t i = 1; i < levels; ++i) text += std::string(i, ' ') + (i + 1 < levels ? "k:\n" : "k: v\n");
  return text + "check_interval: 5\n";
}

enum class Order { little, big };

// A byte order mark and then `units`, each written in `order`; the units
// need not form characters.
template <typename Unit>
std::string markedUnits(std::basic_string_view<Unit> units, Order order) {
  std::string bytes;
  const auto put = [&](std::uint32_t unit) {
    for (std::size_t i = 0; i < sizeof(Unit); ++i) {
      const std::size_t byte = order == Order::big ? sizeof(Unit) - 1 - i : i;
      bytes += static_cast<char>((unit >> (8 * byte)) & 0xFFu);
    }
  };
  put(0xFEFF);
  for (const Unit unit : units) put(static_cast<std::uint32_t>(unit));
  return bytes;
}

std::string utf16(std::u16string_view units, Order order) { return markedUnits(units, order); }
std::string utf32(std::u32string_view units, Order order) { return markedUnits(units, order); }

std::string manyBareEntries(std::size_t count) {
  return "cloudflare:\n  subdomains:\n" + repeated("    - a\n", count);
}

std::string manyBareEntriesReport(std::size_t count, std::size_t listed) {
  std::string text = "decoding failed:";
  for (std::size_t i = 0; i < listed; ++i) {
    text += "\n  line " + std::to_string(i + 3) +
            ": cannot decode text `a` into a cloudflare.subdomains entry of type mapping";
  }
  if (count > listed) text += "\n  and " + std::to_string(count - listed) + " more problems";
  return text;
}

struct DecodeCase {
  std::string yaml;
  Config want;
  std::string error;  // the whole message when decoding must fail
  // A syntax error found by the YAML reader: only its shape is pinned, a
  // single line that starts with `error` ("line N: "); the wording is the
  // reader's.
  bool syntax = false;
};

TEST(ConfigDecode, Cases) {
  const Config wide{.CheckInterval = 5, .Cloudflare = {.ZoneID = "\xC3\xA9\xF0\x9F\x98\x80"}};
  const DecodeCase cases[] = {
      // Documents.
      {"", {}, ""},
      {"# nothing set yet\n", {}, ""},
      {"---\n", {}, ""},
      {"check_interval: 3\n---\ncheck_interval: [\n", interval(3), ""},
      {"check_interval: 3\n...\n\"left open\n", interval(3), ""},
      // A byte order mark may open the file; the lines after it still count.
      {"\xEF\xBB\xBF" "check_interval: 5\nretry:\n  max_attempts: 2\n", {.CheckInterval = 5, .Retry = {2, 0}}, ""},
      {"\xEF\xBB\xBF---\ncheck_interval: 3\n", interval(3), ""},
      {"\xEF\xBB\xBF" "a: 1\nwebhook: {enabled: x}\n",
       {},
       oneProblem("line 2: cannot decode text `x` into webhook.enabled of type boolean")},
      // UTF-16 and UTF-32 in either byte order, told by their mark, read as
      // the same file in UTF-8 would: the same values, checks and lines.
      {utf16(u"check_interval: 5\ncloudflare:\n  zone_id: \"\u00e9\U0001F600\"\n", Order::little), wide, ""},
      {utf16(u"check_interval: 5\ncloudflare:\n  zone_id: \u00e9\U0001F600\n", Order::big), wide, ""},
      {utf32(U"check_interval: 5\ncloudflare:\n  zone_id: \u00e9\U0001F600\n", Order::little), wide, ""},
      {utf32(U"check_interval: 5\ncloudflare:\n  zone_id: '\u00e9\U0001F600'\n", Order::big), wide, ""},
      {utf16(u"a: 1\r\nb: \u00e9\u2028webhook: {enabled: \U0001F600}\n", Order::big),
       {},
       oneProblem("line 3: cannot decode text `\xF0\x9F\x98\x80` into webhook.enabled of type boolean")},
      {utf16(u"a: 1\nb: \"\u00e9\n\nc: 2\n", Order::little), {}, "line 2: ", true},
      {utf32(U"a: 1\r\n\x01\n", Order::big), {}, "line 2: control character U+0001 is not allowed"},
      {utf16(u"a: \U0001F600\n\nb: \xD800\n", Order::little), {}, "line 3: invalid UTF-16 (unpaired surrogate U+D800)"},
      {utf16(u"a: 1\nb: \xDC00\xD800\n", Order::big), {}, "line 2: invalid UTF-16 (unpaired surrogate U+DC00)"},
      {utf16(u"a: 1\n\xD800", Order::little), {}, "line 2: invalid UTF-16 (unpaired surrogate U+D800)"},
      {utf16(u"a: 1\n", Order::little) + "\n", {}, "line 2: invalid UTF-16 (the file ends inside a character)"},
      {utf32(U"a: 1\n", Order::big) + std::string("\0\0\n", 3), {}, "line 2: invalid UTF-32 (the file ends inside a character)"},
      {utf32(U"a: 1\nb: \xDFFF\n", Order::little), {}, "line 2: invalid UTF-32 (surrogate U+DFFF)"},
      {utf32(U"a: 1\rb: \x110000\n", Order::big), {}, "line 2: invalid UTF-32 (0x00110000 is beyond U+10FFFF)"},
      {"check_interval: 5\n"
       "cloudflare:\n"
       "  api_token: \"tok en\"\n"
       "  zone_id: 0123\n"
       "  subdomains:\n"
       "    - name: home.example.com\n"
       "      proxied: yes\n"
       "    - name: vpn.example.com\n"
       "logging:\n"
       "  file: /var/log/zarquel.log\n"
       "  level: debug\n"
       "retry:\n"
       "  max_attempts: 3\n"
       "  delay_seconds: 10\n"
       "webhook:\n"
       "  enabled: true\n"
       "  url: https://hooks.example.com/x\n",
       {.CheckInterval = 5,
        .Cloudflare = {.APIToken = "tok en",
                       .ZoneID = "0123",
                       .Subdomains = {{.Name = "home.example.com", .Proxied = true}, {.Name = "vpn.example.com"}}},
        .Logging = {.File = "/var/log/zarquel.log", .Level = "debug"},
        .Retry = {.MaxAttempts = 3, .DelaySeconds = 10},
        .Webhook = {.Enabled = true, .URL = "https://hooks.example.com/x"}},
       ""},
      // Line breaks: a lone CR, NEL, LS and PS each end a line.
      {"check_interval: 5\rretry:\r  max_attempts: 2\rwebhook: {enabled: x}\r",
       {},
       oneProblem("line 4: cannot decode text `x` into webhook.enabled of type boolean")},
      {"check_interval: 5\xC2\x85retry:\xE2\x80\xA8  max_attempts: 2\xE2\x80\xA9webhook: {enabled: x}\r\n",
       {},
       oneProblem("line 4: cannot decode text `x` into webhook.enabled of type boolean")},
      {"retry:\xC2\x85  max_attempts: 2\xE2\x80\xA8  delay_seconds: 0x10\n", {.Retry = {2, 16}}, ""},
      // Unknown keys are ignored at every level; matching is case-sensitive.
      {"Check_Interval: 5\nextra: [1, 2]\ncloudflare:\n  other: {a: 1}\n  subdomains:\n    - name: a\n      ttl: 300\n",
       {.Cloudflare = {.Subdomains = {{.Name = "a"}}}},
       ""},
      // Null in every spelling leaves the zero value; an empty entry is no entry.
      {"check_interval:\ncloudflare: ~\nlogging: null\nwebhook:\n  enabled: NULL\n  url: ~\nretry: {max_attempts: ~}\n",
       {},
       ""},
      {"cloudflare:\n  subdomains:\n    -\n    - ~\n    - !!null\n    - name: a\n",
       {.Cloudflare = {.Subdomains = {{.Name = "a"}}}},
       ""},
      // Text fields keep scalars as written; double-quote escapes are decoded.
      {"cloudflare:\n  api_token: true\n  zone_id: 0123\n", {.Cloudflare = {.APIToken = "true", .ZoneID = "0123"}}, ""},
      {"logging:\n  file: 1.50\n  level: \"null\"\n", {.Logging = {.File = "1.50", .Level = "null"}}, ""},
      {"cloudflare:\n  api_token: \"\\N\\_\\L\\P|\\x41\\u00e9\\U0001F600\\t\\/\\0\"\n",
       {.Cloudflare = {.APIToken = std::string("\xC2\x85\xC2\xA0\xE2\x80\xA8\xE2\x80\xA9|A\xC3\xA9\xF0\x9F\x98\x80\t/\0", 21)}},
       ""},
      {"cloudflare:\n  api_token: [a]\n",
       {},
       oneProblem("line 2: cannot decode list into cloudflare.api_token of type text")},
      // Tags decide over the text; one that contradicts the field is a wrong kind.
      {"check_interval: !!int 5\nretry: {max_attempts: !!float 2.9, delay_seconds: !!int \"7\"}\n"
       "webhook: {enabled: !!bool true, url: !!str 5}\ncloudflare: {zone_id: !!null ~, api_token: ! 12}\n",
       {.CheckInterval = 5,
        .Cloudflare = {.APIToken = "12"},
        .Retry = {2, 7},
        .Webhook = {.Enabled = true, .URL = "5"}},
       ""},
      {"check_interval: !!str 5\nretry: {max_attempts: !!int 2.5, delay_seconds: !local 3}\n"
       "webhook: {enabled: !!str true}\n",
       {},
       "decoding failed:\n"
       "  line 1: cannot decode text `5` into check_interval of type integer\n"
       "  line 2: cannot decode value tagged !!int `2.5` into retry.max_attempts of type integer\n"
       "  line 2: cannot decode value tagged !local `3` into retry.delay_seconds of type integer\n"
       "  line 3: cannot decode text `true` into webhook.enabled of type boolean"},
      // The token is never shown, not even when its tag is wrong, nor where
      // an alias takes it (or a merge brings it) to another place.
      {"cloudflare: {api_token: !vault s3cr3t, zone_id: !vault z1}\n",
       {},
       "decoding failed:\n"
       "  line 1: cannot decode value tagged !vault into cloudflare.api_token of type text\n"
       "  line 1: cannot decode value tagged !vault `z1` into cloudflare.zone_id of type text"},
      {"cloudflare:\n  api_token: &t s3cr3t\n  subdomains: [*t, {proxied: *t}]\ncheck_interval: *t\n"
       "webhook: {<<: *t, enabled: *t}\nother: {*t: 1, *t: 2}\n",
       {},
       "decoding failed:\n"
       "  line 2: cannot decode text into check_interval of type integer\n"
       "  line 2: cannot decode text into a cloudflare.subdomains entry of type mapping\n"
       "  line 2: cannot decode text into cloudflare.subdomains.proxied of type boolean\n"
       "  line 2: cannot decode text into a << merge of type mapping\n"
       "  line 2: cannot decode text into webhook.enabled of type boolean\n"
       "  line 6: key (text) already defined at line 6"},
      {".c: &c {api_token: &t !vault 12}\ncloudflare: {<<: *c, zone_id: *t}\nretry: {max_attempts: *t}\n",
       {},
       "decoding failed:\n"
       "  line 1: cannot decode value tagged !vault into cloudflare.api_token of type text\n"
       "  line 1: cannot decode value tagged !vault into cloudflare.zone_id of type text\n"
       "  line 1: cannot decode value tagged !vault into retry.max_attempts of type integer"},
      // Wherever the api_token key stands and whatever shape its value has,
      // nothing it holds is shown: under a tagged or listed cloudflare, or an
      // anchor inside a list or mapping written as the token.
      {"cloudflare: !custom {api_token: &t s3cr3t}\ncheck_interval: *t\n",
       {},
       "decoding failed:\n"
       "  line 1: cannot decode text into check_interval of type integer\n"
       "  line 1: cannot decode mapping tagged !custom into cloudflare of type mapping"},
      {"cloudflare:\n  - api_token: &t s3cr3t\ncheck_interval: *t\n",
       {},
       "decoding failed:\n"
       "  line 2: cannot decode text into check_interval of type integer\n"
       "  line 2: cannot decode list into cloudflare of type mapping"},
      {"cloudflare:\n  api_token: [&t s3cr3t]\ncheck_interval: *t\n",
       {},
       "decoding failed:\n"
       "  line 2: cannot decode text into check_interval of type integer\n"
       "  line 2: cannot decode list into cloudflare.api_token of type text"},
      {"x: &t s3cr3t\ncloudflare:\n  api_token: {k: [*t]}\nretry: {max_attempts: *t}\n",
       {},
       "decoding failed:\n"
       "  line 1: cannot decode text into retry.max_attempts of type integer\n"
       "  line 3: cannot decode mapping into cloudflare.api_token of type text"},
      // Integer forms.
      {"check_interval: 2.9\n", interval(2), ""},
      {"check_interval: -2.9\n", interval(-2), ""},
      {"check_interval: 1e3\n", interval(1000), ""},
      {"check_interval: .5e1\n", interval(5), ""},
      {"check_interval: 0.99999999999999999\n", interval(0), ""},
      {"check_interval: 1e-400\n", interval(0), ""},
      {"check_interval: 2e0_0\n", interval(2), ""},
      {"check_interval: 2E+_0_1\n", interval(20), ""},
      {"check_interval: 25e-0_1_\n", interval(2), ""},
      {"check_interval: 0123\n", interval(83), ""},
      {"check_interval: 08\n", interval(8), ""},
      {"check_interval: 09\n", interval(9), ""},
      {"check_interval: 0o17\n", interval(15), ""},
      {"check_interval: 0O17\n", interval(15), ""},
      {"check_interval: 0x1F\n", interval(31), ""},
      {"check_interval: 0X_1f\n", interval(31), ""},
      {"check_interval: -0b101\n", interval(-5), ""},
      {"check_interval: 0B1_01\n", interval(5), ""},
      {"check_interval: 1_000_000\n", interval(1'000'000), ""},
      {"check_interval: 1_\n", interval(1), ""},
      {"check_interval: 1__\n", interval(1), ""},
      {"check_interval: +7\n", interval(7), ""},
      {"check_interval: -9223372036854775808\n", interval(kInt64Min), ""},
      {"check_interval: 9223372036854775807.9\n", interval(kInt64Max), ""},
      {"check_interval: \"5\"\n", {}, oneProblem("line 1: cannot decode text `5` into check_interval of type integer")},
      {"check_interval: soon\n", {}, oneProblem("line 1: cannot decode text `soon` into check_interval of type integer")},
      {"check_interval: _1\n", {}, oneProblem("line 1: cannot decode text `_1` into check_interval of type integer")},
      {"check_interval: 0x\n", {}, oneProblem("line 1: cannot decode text `0x` into check_interval of type integer")},
      {"check_interval: 2e_\n", {}, oneProblem("line 1: cannot decode text `2e_` into check_interval of type integer")},
      {"check_interval: yes\n",
       {},
       oneProblem("line 1: cannot decode boolean `yes` into check_interval of type integer")},
      {"retry:\n  max_attempts: 9223372036854775808\n",
       {},
       oneProblem("line 2: cannot decode integer `9223372036854775808` into retry.max_attempts of type integer: "
                  "out of range")},
      {"retry:\n  max_attempts: -9223372036854775809\n",
       {},
       oneProblem("line 2: cannot decode integer `-9223372036854775809` into retry.max_attempts of type integer: "
                  "out of range")},
      {"retry:\n  delay_seconds: -1e19\n",
       {},
       oneProblem("line 2: cannot decode number `-1e19` into retry.delay_seconds of type integer: out of range")},
      {"check_interval: |\n  5\n",
       {},
       oneProblem("line 1: cannot decode text `5\\n` into check_interval of type integer")},
      {"check_interval: \"" + std::string(50, 'a') + "\"\n",
       {},
       oneProblem("line 1: cannot decode text `" + std::string(40, 'a') + "...` into check_interval of type integer")},
      // Values shown in messages have their control characters escaped.
      {"check_interval: \"\\e[31m\\x85\\u2028\\u2029\\x7f\\x9b\"\n",
       {},
       oneProblem("line 1: cannot decode text `\\x1b[31m\\u0085\\u2028\\u2029\\x7f\\u009b` into check_interval of "
                  "type integer")},
      // Booleans.
      {"cloudflare:\n  subdomains: [{name: h, proxied: yes}, {name: h, proxied: Yes}, {name: h, proxied: ON},\n"
       "    {name: h, proxied: y}, {name: h, proxied: \"yes\"}, {name: h, proxied: 'On'}, {name: h, proxied: True},\n"
       "    {name: h, proxied: off}, {name: h, proxied: NO}, {name: h, proxied: \"n\"}, {name: h, proxied: false}]\n",
       {.Cloudflare = {.Subdomains = proxiedFlags({true, true, true, true, true, true, true, false, false, false, false})}},
       ""},
      {"webhook:\n  enabled: \"true\"\n",
       {},
       oneProblem("line 2: cannot decode text `true` into webhook.enabled of type boolean")},
      {"webhook:\n  enabled: 1\n", {}, oneProblem("line 2: cannot decode integer `1` into webhook.enabled of type boolean")},
      {"webhook:\n  enabled: yES\n", {}, oneProblem("line 2: cannot decode text `yES` into webhook.enabled of type boolean")},
      // Shapes.
      {"hello\n", {}, oneProblem("line 1: cannot decode text `hello` into the document of type mapping")},
      {"- check_interval: 5\n", {}, oneProblem("line 1: cannot decode list into the document of type mapping")},
      {"cloudflare: abc\n", {}, oneProblem("line 1: cannot decode text `abc` into cloudflare of type mapping")},
      {"cloudflare: !!seq [a]\n", {}, oneProblem("line 1: cannot decode list into cloudflare of type mapping")},
      {"check_interval: {a: 1}\n",
       {},
       oneProblem("line 1: cannot decode mapping into check_interval of type integer")},
      {"cloudflare:\n  subdomains: home.example.com\n",
       {},
       oneProblem("line 2: cannot decode text `home.example.com` into cloudflare.subdomains of type list")},
      {"cloudflare:\n  subdomains:\n    - name: a.example.com\n    - b.example.com\n",
       {},
       oneProblem("line 4: cannot decode text `b.example.com` into a cloudflare.subdomains entry of type mapping")},
      // Merge keys: the mapping's own keys win, then the merged mappings in
      // the order listed, at every level, through merges of merges.
      {".base: &base {check_interval: 3, retry: {max_attempts: 2}}\n.hook: &hook {enabled: yes, url: u}\n"
       "<<: *base\ncheck_interval: 4\nwebhook: {<<: *hook, url: mine}\n",
       {.CheckInterval = 4, .Retry = {.MaxAttempts = 2}, .Webhook = {.Enabled = true, .URL = "mine"}},
       ""},
      {".d: &d {name: base, proxied: yes}\n.e: &e {name: other}\ncloudflare:\n  subdomains:\n"
       "    - <<: [*e, *d]\n    - <<: *d\n      name: own\n      proxied: no\n    - *d\n    - {<<: {<<: *d, name: deep}}\n",
       {.Cloudflare = {.Subdomains = {{.Name = "other", .Proxied = true},
                                      {.Name = "own"},
                                      {.Name = "base", .Proxied = true},
                                      {.Name = "deep", .Proxied = true}}}},
       ""},
      {"\"<<\": {check_interval: 3}\n", {}, ""},
      {".d: &d {proxied: maybe}\ncloudflare:\n  subdomains:\n    - <<: *d\n    - <<: [*d, 5]\n    - *d\n    - *d\n",
       {},
       "decoding failed:\n"
       "  line 1: cannot decode text `maybe` into cloudflare.subdomains.proxied of type boolean\n"
       "  line 5: cannot decode integer `5` into a << merge of type mapping"},
      // Every problem is reported, each with its own line, repeated keys too,
      // also unknown ones, in any mapping.
      {"check_interval: x\ncheck_interval: y\n",
       {},
       "decoding failed:\n"
       "  line 1: cannot decode text `x` into check_interval of type integer\n"
       "  line 2: key \"check_interval\" already defined at line 1\n"
       "  line 2: cannot decode boolean `y` into check_interval of type integer"},
      {"cloudflare:\n  subdomains:\n    - name: a\n      note: x\n      note: y\n      note: z\n",
       {},
       "decoding failed:\n"
       "  line 5: key \"note\" already defined at line 4\n"
       "  line 6: key \"note\" already defined at line 4"},
      {"other: {a: 1, a: 2}\n", {}, oneProblem("line 1: key \"a\" already defined at line 1")},
      // A key written through an alias occurs on the alias's line.
      {"k: &k check_interval\ncheck_interval: 1\nx:\n  *k : 2\n  check_interval: 3\ny: {*k : 4,\n  *k : 5, *k : 6}\n"
       "*k : 7\n",
       interval(1),
       "decoding failed:\n"
       "  line 5: key \"check_interval\" already defined at line 4\n"
       "  line 7: key \"check_interval\" already defined at line 6\n"
       "  line 7: key \"check_interval\" already defined at line 6\n"
       "  line 8: key \"check_interval\" already defined at line 2"},
      {manyBareEntries(1001), {}, manyBareEntriesReport(1001, 1000)},
      // Syntax errors name the line and the problem alone.
      {"cloudflare:\n  zone_id: a: b\n", {}, "line 2: ", true},
      {"cloudflare:\n  subdomains: [a,\ncheck_interval: 5\n", {}, "line 2: ", true},
      {"cloudflare:\n  api_token: \"tok", {}, "line 2: ", true},
      {"check_interval: 5\ncloudflare:\n  api_token: 'tok\n  zone_id: z\n", {}, "line 3: ", true},
      {"a: \"\xC3\xA9\"\nb: \"open\nc: 1\nd: 2\ne: 3\n", {}, "line 2: ", true},
      {"check_interval: \"\\q\"\n", {}, "line 1: ", true},
      {"a: *nowhere\n", {}, "line 1: alias *nowhere has no anchor before it"},
      // An alias inside the node it names is a problem only where a field
      // takes it.
      {"a: &self [*self]\nlogging: &rl {file: x.log, self: *rl, <<: {other: *rl}}\n", {.Logging = {.File = "x.log"}}, ""},
      {"&r {check_interval: *r, webhook: &w {<<: [*w, *r]}, cloudflare: &c {subdomains: [*c, {name: *c}]},\n"
       "  retry: &x {max_attempts: 2, self: *x}}\n",
       {},
       "decoding failed:\n"
       "  line 1: alias *r is inside the node it names\n"
       "  line 1: alias *c is inside the node it names\n"
       "  line 1: alias *c is inside the node it names\n"
       "  line 1: alias *w is inside the node it names\n"
       "  line 1: alias *r is inside the node it names"},
      // Raw control characters and bad UTF-8, anywhere in the file.
      {"a: b\x01\n", {}, "line 1: control character U+0001 is not allowed"},
      {"a: 1\n# \x7f\n", {}, "line 2: control character U+007F is not allowed"},
      {"a: \"\x1b[31m\"\n", {}, "line 1: control character U+001B is not allowed"},
      {std::string("a: \0\n", 5), {}, "line 1: control character U+0000 is not allowed"},
      {"a: 1\rb: \xC2\x9B\n", {}, "line 2: control character U+009B is not allowed"},
      {"a: \xEF\xBF\xBE\n", {}, "line 1: control character U+FFFE is not allowed"},
      {"a: 1\n...\n\x01\n", {}, "line 3: control character U+0001 is not allowed"},
      {"a: \xFF\n", {}, "line 1: invalid UTF-8 (byte 0xff)"},
      {"a: \xC0\xAF\n", {}, "line 1: invalid UTF-8 (byte 0xc0)"},
      {"a: 1\n\xED\xA0\x80\n", {}, "line 2: invalid UTF-8 (byte 0xed)"},
      // Hostile shapes: deep nesting fails at once, aliases are not copied.
      {repeated("[", 100'000), {}, "line 1: nesting deeper than 1024 levels"},
      {"a:\n" + repeated("- ", 100'000) + "x\n", {}, "line 2: nesting deeper than 1024 levels"},
      {nestedFlow(1024), interval(5), ""},
      {nestedBlock(1024), interval(5), ""},
      {nestedFlow(1025), {}, "line 1: nesting deeper than 1024 levels"},
      {nestedBlock(1025), {}, "line 1025: nesting deeper than 1024 levels"},
      {aliasBomb(), {}, oneProblem("line 9: cannot decode list into a cloudflare.subdomains entry of type mapping")},
      {mergeBomb(), {.Cloudflare = {.Subdomains = {{.Name = "a", .Proxied = true}}}}, ""},
      {aliasedNameBomb(), {}, oneProblem("line 1: aliases and merges repeat more than the file can hold")},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.yaml.substr(0, 200));
    const Result<Config> got = decodeConfig(c.yaml);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else if (c.syntax) {
      ASSERT_FALSE(got);
      const std::string& message = got.error().message();
      EXPECT_TRUE(message.starts_with(c.error) && message.size() > c.error.size()) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ConfigDecode, IPv6Keys) {
  const struct {
    std::string yaml;
    std::vector<SubdomainConfig> subdomains;
    std::optional<std::vector<std::string>> services;
    std::string error;
  } cases[] = {
      // `aaaa` reads as `proxied` does.
      {"cloudflare:\n  subdomains:\n    - {name: a, aaaa: yes}\n    - {name: b, aaaa: 'On', proxied: true}\n"
       "    - {name: c, aaaa: false}\n    - {name: d, aaaa: ~}\n",
       {{.Name = "a", .AAAA = true}, {.Name = "b", .Proxied = true, .AAAA = true}, {.Name = "c"}, {.Name = "d"}},
       std::nullopt,
       ""},
      {"cloudflare:\n  subdomains:\n    - {name: a, aaaa: 'true'}\n    - {name: b, aaaa: 1}\n",
       {},
       std::nullopt,
       "decoding failed:\n"
       "  line 3: cannot decode text `true` into cloudflare.subdomains.aaaa of type boolean\n"
       "  line 4: cannot decode integer `1` into cloudflare.subdomains.aaaa of type boolean"},
      {"ipv6:\n  services:\n    - https://v6.example.net\n    - https://v6.example.org/ip\n",
       {},
       std::vector<std::string>{"https://v6.example.net", "https://v6.example.org/ip"},
       ""},
      {"ipv6:\n  services: []\n", {}, std::vector<std::string>{}, ""},
      {"ipv6:\n  services:\n", {}, std::nullopt, ""},
      {"ipv6:\n", {}, std::nullopt, ""},
      {"ipv6:\n  Services: [https://x]\n", {}, std::nullopt, ""},
      {"ipv6:\n  services: https://v6.example.net\n",
       {},
       std::nullopt,
       "decoding failed:\n  line 2: cannot decode text `https://v6.example.net` into ipv6.services of type list"},
      {"ipv6:\n  services: [https://a, [b], {c: d}]\n",
       {},
       std::nullopt,
       "decoding failed:\n"
       "  line 2: cannot decode list into ipv6.services of type text\n"
       "  line 2: cannot decode mapping into ipv6.services of type text"},
      {"ipv6: [https://a]\n", {}, std::nullopt, "decoding failed:\n  line 1: cannot decode list into ipv6 of type mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Result<Config> got = decodeConfig(c.yaml);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Cloudflare.Subdomains, c.subdomains);
      EXPECT_EQ(got->IPv6.Services, c.services);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace zarquel
