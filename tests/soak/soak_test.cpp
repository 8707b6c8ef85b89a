// Soak: thousands of update passes in one process against the local HTTPS
// bench, each seeing a new address and so looking the record up and
// patching it. Every pass must succeed and memory must stay flat once the
// caches are warm; under AddressSanitizer the leak checker judges the exit.
//
// ZARQUEL_SOAK_PASSES sets the number of passes (default 10,000).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "http/client.h"
#include "logging/logger.h"
#include "updater/dns_updater.h"

extern char** environ;

namespace zarquel {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr long kDefaultPasses = 10'000;
constexpr long kRssGrowthBound = 2 * 1024 * 1024;

long passCount() {
  const char* text = std::getenv("ZARQUEL_SOAK_PASSES");
  if (text == nullptr || *text == '\0') return kDefaultPasses;
  long passes = 0;
  const std::string_view view(text);
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), passes);
  if (ec != std::errc() || end != view.data() + view.size() || passes < 1) {
    ADD_FAILURE() << "ZARQUEL_SOAK_PASSES is not a positive number: " << text;
    return kDefaultPasses;
  }
  return passes;
}

// The first executable `name` on PATH, or `name` itself when it is a path.
std::optional<std::string> findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    const std::size_t colon = std::min(dirs.find(':'), dirs.size());
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
    if (!dirs.substr(0, colon).empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs.remove_prefix(std::min(colon + 1, dirs.size()));
  }
  return std::nullopt;
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// `testbench.py serve --scenario soak` as a child process: it prints its proxy
// and CA on its first line and serves until its standard input ends.
class BenchProcess {
 public:
  BenchProcess(const std::string& python, const std::string& script) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    // -B: no bytecode files beside the bench's source.
    std::vector<std::string> args = {python, "-B", script, "serve", "--scenario", "soak"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    stdin_ = toChild[1];
    stdout_ = fromChild[0];
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start the bench: " << std::strerror(rc);
    }
  }

  ~BenchProcess() { stop(); }
  BenchProcess(const BenchProcess&) = delete;
  BenchProcess& operator=(const BenchProcess&) = delete;

  // The bench's first line, decoded; null when it gave none within a minute.
  nlohmann::json announcement() {
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd ready{stdout_, POLLIN, 0};
      if (::poll(&ready, 1, 60'000) <= 0) return nullptr;
      char buffer[4096];
      const ssize_t got = ::read(stdout_, buffer, sizeof buffer);
      if (got <= 0) return nullptr;
      line.append(buffer, static_cast<std::size_t>(got));
    }
    return nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  }

  // Ends the bench by closing its input; returns its exit status.
  int stop() {
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    stdin_ = stdout_ = -1;
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// Points the process's HTTP client at the bench, as a user's environment
// would point it at a proxy.
void useBench(const std::string& proxyURL, const std::string& caFile) {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY",
                           "all_proxy", "SSL_CERT_DIR"}) {
    ::unsetenv(name);
  }
  ::setenv("HTTPS_PROXY", proxyURL.c_str(), 1);
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
}

Config soakConfig() {
  Config config;
  config.CheckInterval = 5;
  config.Cloudflare.APIToken = "soak-token";
  config.Cloudflare.ZoneID = "soakzone";
  config.Cloudflare.Subdomains = {{"soak.example.com", false}};
  // A failed attempt would show as a second lookup and patch in the bench's counts.
  config.Retry.MaxAttempts = 2;
  return config;
}

// What the bench's echo service answered on its `n`-th request.
std::string benchAddress(long n) {
  return "198.51." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
}

TEST(Soak, ThousandsOfPassesSucceedWithFlatMemory) {
  const auto python = findProgram(ZARQUEL_SOAK_PYTHON);
  if (!python) GTEST_SKIP() << "python3 is needed to run the bench (" << ZARQUEL_SOAK_PYTHON << ")";
  if (!findProgram("openssl")) GTEST_SKIP() << "the openssl command is needed to make the bench's certificates";

  BenchProcess bench(*python, ZARQUEL_SOAK_TESTBENCH);
  const nlohmann::json announced = bench.announcement();
  ASSERT_TRUE(announced.is_object() && announced.contains("proxy_url") && announced.contains("ca_file"))
      << "the bench did not announce itself: " << announced.dump();
  useBench(announced["proxy_url"].get<std::string>(), announced["ca_file"].get<std::string>());

  http::globalInit();
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  const Logger logger(Level::debug, devNull, devNull);
  const Config config = soakConfig();
  const http::Client client;
  DNSUpdater updater{config, logger, client, {}};
  const Context ctx;

  // The caches (connections, trust store, allocator arenas) are warm after
  // the first tenth; from there on memory must stay put.
  const long passes = passCount();
  const long warm = std::max(1L, passes / 10);
  long rssWarm = 0;
  for (long pass = 1; pass <= passes; ++pass) {
    const Status status = updater.updateDNS(ctx);
    ASSERT_TRUE(status) << "pass " << pass << ": " << status.error().message();
    if (pass == warm) rssWarm = residentBytes();
  }
  const long rssEnd = residentBytes();
  EXPECT_EQ(updater.lastIP, benchAddress(passes));

  const auto statsRequest = http::newRequest("GET", "https://bench.test/stats");
  ASSERT_TRUE(statsRequest);
  const auto statsResponse = client.send(*statsRequest);
  ASSERT_TRUE(statsResponse) << statsResponse.error().message();
  ASSERT_TRUE(statsResponse->body) << statsResponse->body.error().message();
  const nlohmann::json stats = nlohmann::json::parse(*statsResponse->body, nullptr, false);
  // One address, one lookup and one patch per pass: no attempt failed, no
  // echo answer was refused, and the bench found every request well formed.
  EXPECT_EQ(stats, nlohmann::json({{"echo", passes}, {"lookups", passes}, {"patches", passes}, {"refused", 0}}));

  ::close(devNull);
  EXPECT_EQ(bench.stop(), 0) << "the bench failed (a route handler raised)";

  const long growth = rssEnd - rssWarm;
  std::cout << "resident after pass " << warm << ": " << rssWarm / 1024 << " KiB, after pass " << passes << ": "
            << rssEnd / 1024 << " KiB\n";
  // Sanitizer runtimes hold freed memory back in quarantine and shadow
  // tables, so resident size says nothing there; the leak checker does.
  if (!kSanitized) {
    EXPECT_LE(growth, kRssGrowthBound) << "resident memory grew by " << growth << " bytes";
  }
}

}  // namespace
}  // namespace zarquel
