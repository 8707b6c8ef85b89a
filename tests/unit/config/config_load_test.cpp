// Loading the file: the failed file operations named, the values checked
// after decoding, and the defaults of what is left unset.
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../base/system_reason.h"

// The cases name only the fields they set and leave the rest at zero, which
// is exactly what a designated initializer that omits them means.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zarquel {
namespace {

// A fresh directory per test, removed afterwards.
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarquel-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string write(const std::string& text) {
    const std::string path = (dir_ / "config.yaml").string();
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
  EXPECT_EQ(got.error().cause()->message().substr(0, 16), "decoding failed:");
}

TEST_F(ConfigLoad, Validates) {
  const std::string valid = "cloudflare:\n  api_token: t\n  zone_id: z\n";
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
      {valid + "check_interval: 0.99999999999999999\n", "check_interval must be positive"},
      // The largest file read: all comment, so only validation refuses it.
      {"#" + std::string(kMaxConfigFileBytes - 2, ' ') + "\n", "cloudflare.api_token is required"},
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
      EXPECT_FALSE(got.error().cause());
    }
  }
}

TEST_F(ConfigLoad, NamesTheFailedFileOperation) {
  const std::string missing = (dir_ / "missing.yaml").string();
  const std::string large = write(std::string(kMaxConfigFileBytes + 1, '\n'));
  const struct {
    std::string path;
    std::string cause;
  } cases[] = {
      {missing, "open " + missing + ": " + testutil::systemReason(ENOENT)},
      {dir_.string(), "read " + dir_.string() + ": " + testutil::systemReason(EISDIR)},
      {large, "read " + large + ": " + testutil::systemReason(EFBIG)},
      {"/dev/zero", "read /dev/zero: " + testutil::systemReason(EFBIG)},
  };
  for (const auto& c : cases) {
    const Result<Config> got = loadConfig(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "reading config file: " + c.cause);
    ASSERT_TRUE(got.error().cause());
    EXPECT_EQ(got.error().cause()->message(), c.cause);
  }
}

TEST_F(ConfigLoad, UnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of their mode";
  const std::string path = write("check_interval: 5\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  const Result<Config> got = loadConfig(path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "reading config file: open " + path + ": " + testutil::systemReason(EACCES));
}

TEST(ConfigDecode, IPv6ServicesDefaultWhenNoneGiven) {
  Config config;
  EXPECT_EQ(ipv6Services(config),
            (std::vector<std::string>{"https://api6.ipify.org", "https://ipv6.icanhazip.com", "https://v6.ident.me"}));
  EXPECT_FALSE(keepsAAAARecords(config));
  config.IPv6.Services = {"https://v6.example.net"};
  EXPECT_EQ(ipv6Services(config), std::vector<std::string>{"https://v6.example.net"});
  config.Cloudflare.Subdomains = {{.Name = "a"}, {.Name = "b", .AAAA = true}};
  EXPECT_TRUE(keepsAAAARecords(config));
}

TEST_F(ConfigLoad, ValidatesIPv6Services) {
  const std::string valid = "cloudflare:\n  api_token: t\n  zone_id: z\ncheck_interval: 5\n";
  const struct {
    std::string yaml;
    std::string error;  // empty: the file loads
  } cases[] = {
      {valid + "ipv6:\n  services: [https://v6.example.net, HTTPS://v6.example.org:8443/ip?x=1]\n", ""},
      {valid + "ipv6:\n  services: []\n", "ipv6.services must name at least one service"},
      {valid + "ipv6:\n  services: [https://a, http://b]\n", "ipv6.services entry 2 must be an https:// URL"},
      {valid + "ipv6:\n  services: ['https://']\n", "ipv6.services entry 1 must be an https:// URL"},
      {valid + "ipv6:\n  services: ['https:///ip']\n", "ipv6.services entry 1 must be an https:// URL"},
      {valid + "ipv6:\n  services: ['https://a b']\n", "ipv6.services entry 1 must be an https:// URL"},
      {valid + "ipv6:\n  services: ['https://u:secret@v6.example.net']\n", ""},
      {valid + "ipv6:\n  services: [\"https://a\\t\"]\n", "ipv6.services entry 1 must be an https:// URL"},
      {valid + "ipv6:\n  services: ['']\n", "ipv6.services entry 1 must be an https:// URL"},
      {valid + "ipv6:\n  services: [v6.example.net]\n", "ipv6.services entry 1 must be an https:// URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Result<Config> got = loadConfig(write(c.yaml));
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace zarquel
