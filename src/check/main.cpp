// zarquel-check: tries a configuration and changes nothing. main reads like
// its order: the command line, the configuration, then the checks.

#include <signal.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "check/check.h"
#include "config/command_line.h"
#include "config/config.h"
#include "http/client.h"
#include "logging/logger.h"

namespace {

using namespace zarquel;

// Set by the build (ZARQUEL_BUILD_VERSION); the project's version unless
// packaging names another.
constexpr std::string_view kBuildVersion = ZARQUEL_BUILD_VERSION;

constexpr std::array<Switch, 3> kSwitches = {{
    {"json", "write each finding as one JSON object per line"},
    {"offline", "only load the configuration"},
    {"version", "print the version and exit"},
}};

// The exit statuses, as documented.
constexpr int kAllPassed = 0;
constexpr int kConfigFailed = 1;
constexpr int kUsage = 2;
constexpr int kCheckFailed = 3;

void show(const check::Finding& finding, bool json) {
  writeFully(STDOUT_FILENO, (json ? finding.json : finding.text) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  holdClosedStandardDescriptors();
  // A socket must never kill the process; a reader of the output that went
  // away makes the writes fail instead.
  signal(SIGPIPE, SIG_IGN);

  const std::string_view program = argc > 0 ? argv[0] : "zarquel-check";
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const CommandLine commandLine = parseCommandLine(args, kSwitches);
  switch (commandLine.outcome) {
    case CommandLine::Outcome::help:
      writeFully(STDERR_FILENO, usageText(program, kSwitches));
      return kAllPassed;
    case CommandLine::Outcome::malformed:
      writeFully(STDERR_FILENO, commandLine.problem + "\n" + usageText(program, kSwitches));
      return kUsage;
    case CommandLine::Outcome::run:
      break;
  }
  if (commandLine.isOn("version")) {
    writeFully(STDOUT_FILENO, "zarquel-check " + std::string(kBuildVersion) + "\n");
    return kAllPassed;
  }
  const bool json = commandLine.isOn("json");

  const Result<Config> config = loadConfig(commandLine.configPath);
  if (!config) {
    writeFully(STDERR_FILENO, configFailureLine(config.error()));
    return kConfigFailed;
  }
  show(check::configLoaded(commandLine.configPath, *config), json);
  if (commandLine.isOn("offline")) {
    // Whether the program would start: its other reason not to is a log
    // file that it cannot open.
    if (const Result<void> logFile = probeLogFile(config->Logging.File); !logFile) {
      writeFully(STDERR_FILENO, logFileFailureLine(logFile.error()));
      return kConfigFailed;
    }
    return kAllPassed;
  }

  http::globalInit();
  const http::Client client;
  const Context ctx;
  const bool passed =
      check::checkConfiguration(ctx, *config, client, [json](const check::Finding& finding) { show(finding, json); });
  return passed ? kAllPassed : kCheckFailed;
}
