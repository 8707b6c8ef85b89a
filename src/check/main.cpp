// zarquel-check: tries a configuration and changes nothing. main reads like
// its order: the command line, the configuration, then the checks.

#include <signal.h>
#include <unistd.h>

#include <array>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"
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
constexpr int kOutputLost = 4;

// Writes one line of output. A line that could not be written (standard
// output closed, a full disk, a reader that has gone) is said on standard
// error, where that still works, and makes the caller stop: a check whose
// findings are lost has told nobody anything.
bool writeLine(const std::string& line) {
  const int failure = writeAll(STDOUT_FILENO, line + "\n");
  if (failure == 0) return true;
  (void)writeAll(STDERR_FILENO, "zarquel-check: cannot write to standard output: " +
                                    asciiLowered(std::generic_category().message(failure)) + "\n");
  return false;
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
      (void)writeAll(STDERR_FILENO, usageText(program, kSwitches));
      return kAllPassed;
    case CommandLine::Outcome::malformed:
      (void)writeAll(STDERR_FILENO, commandLine.problem + "\n" + usageText(program, kSwitches));
      return kUsage;
    case CommandLine::Outcome::run:
      break;
  }
  if (commandLine.isOn("version")) {
    return writeLine("zarquel-check " + std::string(kBuildVersion)) ? kAllPassed : kOutputLost;
  }
  const bool json = commandLine.isOn("json");

  const Result<Config> config = loadConfig(commandLine.configPath);
  if (!config) {
    (void)writeAll(STDERR_FILENO, configFailureLine(config.error()));
    return kConfigFailed;
  }
  const auto line = [json](const check::Finding& finding) { return json ? finding.json : finding.text; };
  if (!writeLine(line(check::configLoaded(commandLine.configPath, *config)))) return kOutputLost;
  if (commandLine.isOn("offline")) {
    // Whether the program would start: its other reason not to is a log
    // file that it cannot open.
    const std::string& logFile = config->Logging.File;
    if (const Result<void> opens = probeLogFile(logFile, shownSetting(*config, logFile)); !opens) {
      (void)writeAll(STDERR_FILENO, logFileFailureLine(opens.error()));
      return kConfigFailed;
    }
    return kAllPassed;
  }

  http::globalInit();
  const http::Client client;
  const Context ctx;
  // Once a line is lost the check ends at once: the cancellation cuts the
  // request in flight short and no further one is sent.
  bool lost = false;
  const bool passed = check::checkConfiguration(ctx, *config, client, [&](const check::Finding& finding) {
    if (lost) return;
    if (!writeLine(line(finding))) {
      lost = true;
      ctx.cancel();
    }
  });
  if (lost) return kOutputLost;
  return passed ? kAllPassed : kCheckFailed;
}
