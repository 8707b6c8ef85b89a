// One DNSUpdater wired to a scripted peer and a captured log, for in-process
// tests of the pass, the retries, the Cloudflare requests and the
// notification. The log's clock stands still, so records compare whole.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../cloudflare/api_replies.h"
#include "../http/scripted_sender.h"
#include "config/config.h"
#include "logging/logger.h"
#include "updater/dns_updater.h"

namespace zarquel::testutil {

inline const std::chrono::system_clock::time_point kLogTime{std::chrono::seconds(1'797'825'600)};

// The exact line the logger writes for this record at the fixture's clock reading.
[[nodiscard]] inline std::string record(Level level, std::string_view message, Attrs attrs = {}) {
  return formatLine(kLogTime, level, message, attrs);
}

// A log destination in memory: never full, never a broken pipe.
class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("zarquel-log", MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  }
  ~LogCapture() { ::close(fd_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] int fd() const { return fd_; }

  // Every record written so far, each with its line feed.
  [[nodiscard]] std::vector<std::string> records() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) throw std::runtime_error("fstat failed");
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    if (::pread(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("pread failed");
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      const std::size_t next = end == std::string::npos ? text.size() : end + 1;
      lines.push_back(text.substr(start, next - start));
      start = next;
    }
    return lines;
  }

 private:
  int fd_;
};

// The echo services, in the order they are asked.
inline const std::string kEchoServices[] = {"https://api.ipify.org", "https://ipv4.icanhazip.com",
                                            "https://checkip.amazonaws.com"};

[[nodiscard]] inline Config testConfig() {
  Config config;
  config.CheckInterval = 5;
  config.Cloudflare.APIToken = std::string(kToken);
  config.Cloudflare.ZoneID = std::string(kZone);
  config.Cloudflare.Subdomains = {{"home.example.com", false}};
  config.Retry.MaxAttempts = 1;
  return config;
}

// The records the updater writes, by event.
namespace records {
[[nodiscard]] inline std::string currentIP(std::string_view ip) {
  return record(Level::info, "Current public IP", {{"ip", ip}});
}
[[nodiscard]] inline std::string ipChanged(std::string_view oldIP, std::string_view newIP) {
  return record(Level::info, "IP changed, updating DNS records", {{"old_ip", oldIP}, {"new_ip", newIP}});
}
// An echo service that gave no response.
[[nodiscard]] inline std::string serviceFailed(const std::string& service, const std::string& cause) {
  return record(Level::debug, "IP service failed",
                {{"service", service}, {"error", Error(clientFailure("GET", service, cause))}});
}
[[nodiscard]] inline std::string upToDate(std::string_view subdomain, std::string_view ip) {
  return record(Level::debug, "DNS record already up to date", {{"subdomain", subdomain}, {"ip", ip}});
}
[[nodiscard]] inline std::string updated(std::string_view subdomain, std::string_view ip) {
  return record(Level::info, "Successfully updated subdomain", {{"subdomain", subdomain}, {"ip", ip}});
}
[[nodiscard]] inline std::string updateFailed(std::string_view subdomain, const std::string& error) {
  return record(Level::error, "Failed to update subdomain", {{"subdomain", subdomain}, {"error", Error(error)}});
}
[[nodiscard]] inline std::string attemptFailed(std::string_view subdomain, std::int64_t attempt,
                                               std::int64_t maxAttempts, const std::string& error) {
  return record(Level::warn, "Update attempt failed",
                {{"subdomain", subdomain}, {"attempt", attempt}, {"max_attempts", maxAttempts}, {"error", Error(error)}});
}
}  // namespace records

// Members are torn down in reverse order: the peer first waits for any
// notification thread, which still uses the logger and the configuration.
struct UpdaterFixture {
  explicit UpdaterFixture(Config c = testConfig()) : config(std::move(c)) {}

  Config config;
  LogCapture log;
  Logger logger{Level::debug, log.fd(), -1, [] { return kLogTime; }};
  ScriptedSender peer;
  DNSUpdater updater{config, logger, peer, {}};
};

}  // namespace zarquel::testutil
