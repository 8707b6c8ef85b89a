/*
 * Checks how YAML text becomes a Config, first by decoding alone and then by loading a file. The
 * decode table hands text straight to decodeConfig and compares either the whole record or the
 * whole error message. The ConfigLoad tests write real files and call loadConfig, which also reads
 * the file and checks the values. Read and decode errors come back with a prefix and keep the
 * inner error as their cause, while validation errors stand alone. The fixture gives each test its
 * own directory, but write reuses one path in it, so a file must be loaded before the next one is
 * written.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

#include "../base/system_reason.h"

// The cases name only the fields they set and leave the rest at zero, which
// is exactly what a designated initializer that omits them means.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zarquel {

// Readable failure output for whole-record comparisons.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{check_interval " << c.CheckInterval << ", api_token \"" << c.Cloudflare.APIToken << "\", zone_id \""
      << c.Cloudflare.ZoneID << "\", subdomains [";
  // Flags print as 1 or 0: an entry h with the flag on appears as {"h" 1}.
  for (const SubdomainConfig& s : c.Cloudflare.Subdomains) *os << " {\"" << s.Name << "\" " << s.Proxied << "}";
  *os << " ], logging {\"" << c.Logging.File << "\" \"" << c.Logging.Level << "\"}, retry {" << c.Retry.MaxAttempts
      << " " << c.Retry.DelaySeconds << "}, webhook {" << c.Webhook.Enabled << " \"" << c.Webhook.URL << "\"}}";
}

namespace {

// The ends of the integer range, both of which must decode. One past the upper end,
// 9223372036854775808, must be reported as out of range and not wrap to a negative number.
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// The other fields stay zero, so comparing with this record also proves that decoding a lone
// check_interval touched nothing else.
Config interval(std::int64_t minutes) { return Config{.CheckInterval = minutes}; }

// Every entry is named h, as in the YAML of the boolean case, so the flags are the sole difference
// between entries. The order of the flags must follow the order of the entries there.
std::vector<SubdomainConfig> proxiedFlags(std::initializer_list<bool> flags) {
  std::vector<SubdomainConfig> entries;
  for (const bool flag : flags) entries.push_back({.Name = "h", .Proxied = flag});
  return entries;
}

// The full message for exactly one bad value: a heading, then the problem on its own line,
// indented by two spaces. Syntax errors carry no such heading, so their cases spell out the
// message without this helper.
std::string oneProblem(std::string_view line) { return "decoding failed:\n  " + std::string(line); }

// One input with one expected outcome. Whether error is empty decides which outcome is checked, so
// a case that must fail always needs its message.
struct DecodeCase {
  std::string yaml;
  // Compared only when error is empty; failing cases leave it as {}.
  Config want;
  std::string error;  // the whole message when decoding must fail
};

// Both outcomes are compared in full, so a field set by mistake or a changed word in a message
// fails the case.
TEST(ConfigDecode, Cases) {
  // Integers may be written as fractions and are cut toward zero: 2.9 gives 2 and -2.9 gives -2. A
  // leading zero means octal, so 0123 is 64 + 16 + 3 = 83, yet the same text stays "0123" in a
  // text field. 9223372036854775807.9 must give the largest integer, which rules out going through
  // a double, as that would round up to 2^63. Only the first YAML document counts: the unclosed
  // list after --- causes no error.
  const DecodeCase cases[] = {
      // Documents.
      {"", {}, ""},
      {"# nothing set yet\n", {}, ""},
      {"check_interval: 3\n---\ncheck_interval: [\n", interval(3), ""},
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
      // Unknown keys are ignored at every level; matching is case-sensitive.
      {"Check_Interval: 5\nextra: [1, 2]\ncloudflare:\n  other: {a: 1}\n  subdomains:\n    - name: a\n      ttl: 300\n",
       {.Cloudflare = {.Subdomains = {{.Name = "a"}}}},
       ""},
      // Null in every spelling leaves the zero value.
      {"check_interval:\ncloudflare: ~\nlogging: null\nwebhook:\n  enabled:\n  url: ~\nretry: {max_attempts: ~}\n", {}, ""},
      {"cloudflare:\n  subdomains:\n    -\n", {.Cloudflare = {.Subdomains = {{}}}}, ""},
      // Text fields keep scalars as written.
      {"cloudflare:\n  api_token: true\n  zone_id: 0123\n", {.Cloudflare = {.APIToken = "true", .ZoneID = "0123"}}, ""},
      {"logging:\n  file: 1.50\n  level: \"null\"\n", {.Logging = {.File = "1.50", .Level = "null"}}, ""},
      {"cloudflare:\n  api_token: [a]\n",
       {},
       oneProblem("line 2: cannot decode list into cloudflare.api_token of type text")},
      // Integer forms.
      {"check_interval: 2.9\n", interval(2), ""},
      {"check_interval: -2.9\n", interval(-2), ""},
      {"check_interval: 1e3\n", interval(1000), ""},
      {"check_interval: .5e1\n", interval(5), ""},
      {"check_interval: 0.5\n", interval(0), ""},
      {"check_interval: 1e-400\n", interval(0), ""},
      {"check_interval: 0123\n", interval(83), ""},
      {"check_interval: 0o17\n", interval(15), ""},
      {"check_interval: 0x1F\n", interval(31), ""},
      {"check_interval: -0b101\n", interval(-5), ""},
      {"check_interval: 1_000_000\n", interval(1'000'000), ""},
      {"check_interval: +7\n", interval(7), ""},
      {"check_interval: -9223372036854775808\n", interval(kInt64Min), ""},
      {"check_interval: 9223372036854775807.9\n", interval(kInt64Max), ""},
      {"check_interval: \"5\"\n", {}, oneProblem("line 1: cannot decode text `5` into check_interval of type integer")},
      {"check_interval: soon\n", {}, oneProblem("line 1: cannot decode text `soon` into check_interval of type integer")},
      {"check_interval: 09\n", {}, oneProblem("line 1: cannot decode text `09` into check_interval of type integer")},
      {"check_interval: 1__\n", {}, oneProblem("line 1: cannot decode text `1__` into check_interval of type integer")},
      {"check_interval: yes\n",
       {},
       oneProblem("line 1: cannot decode boolean `yes` into check_interval of type integer")},
      {"retry:\n  max_attempts: 9223372036854775808\n",
       {},
       oneProblem("line 2: cannot decode integer `9223372036854775808` into retry.max_attempts of type integer: "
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
      {"check_interval: {a: 1}\n",
       {},
       oneProblem("line 1: cannot decode mapping into check_interval of type integer")},
      {"cloudflare:\n  subdomains: home.example.com\n",
       {},
       oneProblem("line 2: cannot decode text `home.example.com` into cloudflare.subdomains of type list")},
      {"cloudflare:\n  subdomains:\n    - name: a.example.com\n    - b.example.com\n",
       {},
       oneProblem("line 4: cannot decode text `b.example.com` into a cloudflare.subdomains entry of type mapping")},
      // Repeated keys, also unknown ones, in any mapping that is decoded.
      {"check_interval: 1\ncheck_interval: 2\n",
       {},
       oneProblem("line 2: key \"check_interval\" already defined at line 1")},
      {"cloudflare:\n  subdomains:\n    - name: a\n      note: x\n      note: y\n",
       {},
       oneProblem("line 5: key \"note\" already defined at line 4")},
      // Syntax errors name the line and the problem alone.
      {"cloudflare:\n  zone_id: a: b\n", {}, "line 2: illegal map value"},
      {"cloudflare:\n  subdomains: [a,\ncheck_interval: 5\n", {}, "line 4: end of sequence flow not found"},
      // The reader quotes the character it refused; a terminal escape stays inert.
      {"zone_id: \"\\\x1b[31m\"\n", {}, "line 1: unknown escape character: \\x1b"},
  };
  for (const DecodeCase& c : cases) {
    // Adds the YAML to any failure reported below, since the cases have no names.
    SCOPED_TRACE(c.yaml);
    const Result<Config> got = decodeConfig(c.yaml);
    if (c.error.empty()) {
      // A fatal check, because *got below needs a value. It leaves the whole test, so later cases
      // do not run after such a failure.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// A fresh directory per test, removed afterwards.
class ConfigLoad : public ::testing::Test {
 protected:
  // When a fatal check fails here, the test body is skipped but TearDown still runs, with dir_
  // left empty.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarquel-config-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and pattern
    // holds the real directory name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // With an error code passed in, a failed removal is reported there and does not throw, so
    // cleanup cannot fail a test that passed. The file left with mode 0 by UnreadableFile is no
    // obstacle, as deleting depends on the directory's permissions.
    std::filesystem::remove_all(dir_, ignored);
  }

  // Replaces the one config.yaml of this test and returns its path, ready to pass to loadConfig. A
  // second call overwrites the first text.
  std::string write(const std::string& text) {
    const std::string path = (dir_ / "config.yaml").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller can open the path. Binary mode keeps the line breaks as given, and truncation
    // removes what a longer earlier case left behind.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(ConfigLoad, ReportsEveryBadValueWithItsLine) {
  const Result<Config> got = loadConfig(write(
      "webhook:\n"
      "  url: https://hooks.example.com/x\n"
      "  enabled: [true]\n"
      "cloudflare:\n"
      "  api_token: tok\n"
      "  zone_id: z1\n"
      "  zone_id: z2\n"
      "check_interval: every five minutes\n"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "parsing config: decoding failed:\n"
            "  line 3: cannot decode list into webhook.enabled of type boolean\n"
            "  line 7: key \"zone_id\" already defined at line 6\n"
            "  line 8: cannot decode text `every five minutes` into check_interval of type integer");
  ASSERT_TRUE(got.error().cause());
  // The cause is the decoder's own error, without the "parsing config: " prefix; its first 16
  // characters are exactly the heading.
  EXPECT_EQ(got.error().cause()->message().substr(0, 16), "decoding failed:");
}

TEST_F(ConfigLoad, Validates) {
  // Has both required texts but no check_interval, so on its own it still fails. Cases append
  // top-level keys to it, which works because it ends with a line break.
  const std::string valid = "cloudflare:\n  api_token: t\n  zone_id: z\n";
  // The first failed rule is the one reported: the empty file breaks several but names only the
  // token. The upper limits are tested on both sides, 153722867 passing and 153722868 failing. In
  // seconds these are 9223372020 and 9223372080, which lie either side of the retry limit of
  // 9223372036.
  const struct {
    std::string yaml;
    std::string error;  // empty: the file loads
  } cases[] = {
      {"", "cloudflare.api_token is required"},
      {"check_interval: 5\n", "cloudflare.api_token is required"},
      {"cloudflare:\n  api_token: t\ncheck_interval: 5\n", "cloudflare.zone_id is required"},
      {"cloudflare:\n  api_token: ''\n  zone_id: z\ncheck_interval: 5\n", "cloudflare.api_token is required"},
      {valid, "check_interval must be positive"},
      {valid + "check_interval: 0\n", "check_interval must be positive"},
      {valid + "check_interval: -1\n", "check_interval must be positive"},
      {valid + "checkinterval: 5\n", "check_interval must be positive"},
      {valid + "check_interval: 153722868\n", "check_interval must be at most 153722867"},
      {valid + "check_interval: 1\nretry:\n  delay_seconds: 9223372037\n", "retry.delay_seconds must be at most 9223372036"},
      {"cloudflare:\n  api_token: '  '\n  zone_id: ' '\ncheck_interval: 1\n", ""},
      {valid + "check_interval: 153722867\nretry:\n  delay_seconds: 9223372036\n", ""},
      {valid + "check_interval: 1\nretry:\n  delay_seconds: -5\nwebhook:\n  enabled: true\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Result<Config> got = loadConfig(write(c.yaml));
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      // Nothing is wrapped here, unlike a read or decode error: the validation message is the
      // whole error.
      EXPECT_FALSE(got.error().cause());
    }
  }
}

// Opening and reading fail with different words. A directory can be opened for reading, so its
// error comes from the read that follows, as EISDIR, while a missing path already fails at open
// with ENOENT.
TEST_F(ConfigLoad, NamesTheFailedFileOperation) {
  const std::string missing = (dir_ / "missing.yaml").string();
  const struct {
    std::string path;
    std::string cause;
  } cases[] = {
      {missing, "open " + missing + ": " + testutil::systemReason(ENOENT)},
      {dir_.string(), "read " + dir_.string() + ": " + testutil::systemReason(EISDIR)},
  };
  // There is no trace here, as each expected message already contains the path of its case.
  for (const auto& c : cases) {
    const Result<Config> got = loadConfig(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "reading config file: " + c.cause);
    // Must hold before the next line follows the pointer.
    ASSERT_TRUE(got.error().cause());
    EXPECT_EQ(got.error().cause()->message(), c.cause);
  }
}

TEST_F(ConfigLoad, UnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of their mode";
  const std::string path = write("check_interval: 5\n");
  // The mode is changed after writing, because write itself has to open the file. With mode 0 the
  // open fails, so the text never gets as far as validation, where it would lack a token.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  const Result<Config> got = loadConfig(path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "reading config file: open " + path + ": " + testutil::systemReason(EACCES));
}

}  // namespace
}  // namespace zarquel
