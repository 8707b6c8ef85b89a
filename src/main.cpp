// Zarquel: keeps Cloudflare A records pointed at this host's public IPv4
// address. main reads like the program's start and stop order.

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/service_notify.h"
#include "base/time_text.h"
#include "config/command_line.h"
#include "config/config.h"
#include "http/client.h"
#include "logging/logger.h"
#include "updater/dns_updater.h"
#include "updater/pass_status.h"

namespace {

using namespace zarquel;

#define ZQ_STR2(x) #x
#define ZQ_STR(x) ZQ_STR2(x)
#if defined(__clang__)
constexpr std::string_view kToolchain =
    "clang " ZQ_STR(__clang_major__) "." ZQ_STR(__clang_minor__) "." ZQ_STR(__clang_patchlevel__);
#else
constexpr std::string_view kToolchain = "gcc " ZQ_STR(__GNUC__) "." ZQ_STR(__GNUC_MINOR__) "." ZQ_STR(__GNUC_PATCHLEVEL__);
#endif

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Takes the first stop signal, logs it and cancels. Later signals stay
// blocked and pending, so they neither end the process nor cancel twice.
void waitForStopSignal(const Logger& logger, const Context& ctx) {
  const sigset_t set = stopSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  logger.info("Shutdown signal received, stopping...");
  ctx.cancel();
}

// The status line after each pass, for the service manager; none when no
// manager listens.
PassObserver statusReports(const ServiceNotifier& manager) {
  if (!manager.enabled()) return {};
  return [&manager, line = PassStatusLine()](const PassSummary& pass) mutable {
    manager.notify("STATUS=" + line.after(pass, wallClockNow()));
  };
}

}  // namespace

int main(int argc, char** argv) {
  // One heap arena for all threads: each notification thread would otherwise
  // leave an arena of its own behind, resident for the rest of the run, and
  // the threads seldom allocate at the same moment.
  mallopt(M_ARENA_MAX, 1);
  holdClosedStandardDescriptors();

  // Sockets must never kill the process; a broken standard output still
  // does, through the logger.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  const std::string_view program = argc > 0 ? argv[0] : "zarquel";
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const CommandLine commandLine = parseCommandLine(args);
  switch (commandLine.outcome) {
    case CommandLine::Outcome::help:
      (void)writeAll(STDERR_FILENO, usageText(program));
      return 0;
    case CommandLine::Outcome::malformed:
      (void)writeAll(STDERR_FILENO, commandLine.problem + "\n" + usageText(program));
      return 2;
    case CommandLine::Outcome::run:
      break;
  }

  auto loaded = loadConfig(commandLine.configPath);
  if (!loaded) {
    (void)writeAll(STDERR_FILENO, configFailureLine(loaded.error()));
    return 1;
  }
  // The shared objects are never destroyed: a notification still in flight
  // when the process exits keeps using them until the very end.
  static const Config* const config = new Config(std::move(*loaded));
  static Logger& logger = setupLogger(*config);
  // Read before any thread exists; unset outside a service manager.
  static const ServiceNotifier serviceManager = ServiceNotifier::fromEnvironment();
  logger.info("Starting Zarquel", {{"version", ZARQUEL_VERSION}, {"compiler", kToolchain}});

  http::globalInit();
  static const http::Client* const httpClient = new http::Client();
  static DNSUpdater* const updater = new DNSUpdater{*config, logger, *httpClient, {}};

  static const Context* const ctx = new Context();

  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread signalWaiter(waitForStopSignal, std::cref(logger), std::cref(*ctx));

  // Ready: the configuration is loaded, the log open and the stop signals
  // armed. Every failure before this point fails the manager's start job.
  serviceManager.notify("READY=1");
  updater->run(*ctx, statusReports(serviceManager));

  logger.info("Zarquel stopped gracefully");
  ctx->cancel();
  signalWaiter.join();
  // A notification may still be in flight. exit, like a return from main,
  // runs the destructors of static objects and of this thread's
  // thread_local ones; so every object another thread may use is one that
  // is never destroyed (made with new above, or with no destructor at all),
  // and the build refuses a static object with a destructor. exit rather
  // than return spares main's own locals too.
  std::exit(0);
}
