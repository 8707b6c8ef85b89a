// The configuration record and its loader. All settings come from one YAML
// file read once at start; nothing is defaulted, so an absent key leaves its
// field at the zero value of its type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarquel {

struct SubdomainConfig {
  std::string Name;
  bool Proxied = false;
  bool AAAA = false;  // also keep the name's AAAA record at the host's IPv6 address

  bool operator==(const SubdomainConfig&) const = default;
};

struct CloudflareConfig {
  std::string APIToken;
  std::string ZoneID;
  std::vector<SubdomainConfig> Subdomains;

  bool operator==(const CloudflareConfig&) const = default;
};

struct LoggingConfig {
  std::string File;
  std::string Level;

  bool operator==(const LoggingConfig&) const = default;
};

struct RetryConfig {
  std::int64_t MaxAttempts = 0;
  std::int64_t DelaySeconds = 0;

  bool operator==(const RetryConfig&) const = default;
};

struct WebhookConfig {
  bool Enabled = false;
  std::string URL;

  bool operator==(const WebhookConfig&) const = default;
};

struct IPv6Config {
  // The IPv6 echo services, asked in order; none given means
  // kDefaultIPv6Services. A list written empty is refused.
  std::optional<std::vector<std::string>> Services;

  bool operator==(const IPv6Config&) const = default;
};

struct Config {
  std::int64_t CheckInterval = 0;  // minutes
  CloudflareConfig Cloudflare;
  LoggingConfig Logging;
  RetryConfig Retry;
  WebhookConfig Webhook;
  IPv6Config IPv6;

  bool operator==(const Config&) const = default;
};

// The largest values whose nanosecond counts fit in a signed 64-bit integer.
inline constexpr std::int64_t kMaxCheckIntervalMinutes = 153'722'867;
inline constexpr std::int64_t kMaxDelaySeconds = 9'223'372'036;

// A larger configuration file is refused unread; so is an endless source
// such as /dev/zero.
inline constexpr std::size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

// The IPv6 echo services asked when the file names none.
inline constexpr std::string_view kDefaultIPv6Services[] = {
    "https://api6.ipify.org",
    "https://ipv6.icanhazip.com",
    "https://v6.ident.me",
};

// The IPv6 echo services `config` asks: its own list, else the default one.
[[nodiscard]] std::vector<std::string> ipv6Services(const Config& config);

// Whether any entry of cloudflare.subdomains keeps an AAAA record, which
// alone makes a pass do IPv6 work.
[[nodiscard]] bool keepsAAAARecords(const Config& config);

// Reads, decodes and validates the file at `path`.
[[nodiscard]] Result<Config> loadConfig(const std::string& path);

// A text setting as a message may show it: `value` itself, or its kind,
// "(text)", when it is the API token's text (a field the file aliased to the
// token, or wrote it into), which no message shows.
[[nodiscard]] std::string_view shownSetting(const Config& config, std::string_view value);

// The line, line feed included, that a program prints on standard error
// when `loadConfig` failed: "Failed to load config: " and the message.
[[nodiscard]] std::string configFailureLine(const Error& error);

// Decodes the first YAML document of `text` into a Config without validating
// it. On failure the message lists every value of the wrong kind and every
// repeated key, one line each with its line number, or names the one syntax
// error found.
[[nodiscard]] Result<Config> decodeConfig(std::string_view text);

}  // namespace zarquel
