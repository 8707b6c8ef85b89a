// http_probe: sends one request through the program's HTTP client and prints
// the outcome as one JSON object per line, so end-to-end tests can drive the
// client through the local HTTPS bench.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "http/client.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr std::string_view kUsage =
    "usage: http_probe [options] METHOD URL\n"
    "  -H 'Name: value'    add a request header (repeatable)\n"
    "  --data TEXT         in-memory body\n"
    "  --timeout-ms N      the client's overall limit\n"
    "  --max-body N        body size cap\n"
    "  --discard-body      return once the final headers are in\n"
    "  --body-hex          print the body in hexadecimal, for bytes that are not text\n"
    "  --repeat N          send the request N times on one client\n"
    "  --cancel-on-signal  cancel the request's context on SIGUSR1\n"
    "  --cancelled         cancel the context before sending\n";

// An unset optional leaves the setting of the request or client at its own default.
struct Options {
  std::string method;
  std::string url;
  std::vector<zarquel::http::Header> headers;
  std::optional<std::string> data;
  std::optional<long long> timeoutMs;
  std::optional<std::size_t> maxBody;
  bool discardBody = false;
  bool bodyHex = false;
  long long repeat = 1;
  bool cancelOnSignal = false;
  bool cancelled = false;
};

// Succeeds only if the whole text is one number that fits T: "12x" stops short of the end, an
// empty text has no digits, and too large a value reports a range error. A leading plus is
// refused, and so is a minus when T is unsigned.
template <typename T>
bool parseNumber(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Any mistake gives nullopt, and main then prints the usage. Headers add up, while for other
// options given twice the last value wins.
std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A value option in last place fails its own branch and falls through to the check for a
    // leading dash, which refuses it.
    const bool hasValue = i + 1 < argc;
    if (arg == "-H" && hasValue) {
      const std::string_view h = argv[++i];
      const std::size_t colon = h.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      // Splitting at the first colon keeps later ones in the value: "X-Ref: a:b" gives "X-Ref" and
      // "a:b". Only leading spaces are dropped, and the value may be empty.
      std::string_view value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      o.headers.push_back({std::string(h.substr(0, colon)), std::string(value)});
    } else if (arg == "--data" && hasValue) {
      o.data = argv[++i];
    } else if (arg == "--timeout-ms" && hasValue) {
      long long ms = 0;
      if (!parseNumber(argv[++i], ms) || ms <= 0) return std::nullopt;
      o.timeoutMs = ms;
    } else if (arg == "--max-body" && hasValue) {
      std::size_t n = 0;  // a limit beyond this machine's size_t is refused, not cut
      if (!parseNumber(argv[++i], n)) return std::nullopt;
      o.maxBody = n;
    } else if (arg == "--repeat" && hasValue) {
      if (!parseNumber(argv[++i], o.repeat) || o.repeat < 1) return std::nullopt;
    } else if (arg == "--discard-body") {
      o.discardBody = true;
    } else if (arg == "--body-hex") {
      o.bodyHex = true;
    } else if (arg == "--cancel-on-signal") {
      o.cancelOnSignal = true;
    } else if (arg == "--cancelled") {
      o.cancelled = true;
    } else if (arg.starts_with("-")) {
      // Also means that neither METHOD nor URL can begin with a dash.
      return std::nullopt;
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() != 2) return std::nullopt;
  o.method = positional[0];
  o.url = positional[1];
  return o;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xff would be negative and index before the table; as
    // unsigned it gives 15 and 15, "ff".
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

void printLine(const Json& object) {
  // Without the replace handler, dump throws on bytes that are not valid UTF-8; with it they print
  // as U+FFFD, so exact bytes need --body-hex. The flush lets a reader on a pipe see each line at
  // once.
  std::cout << object.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

// When the signal thread cancelled the context, in microseconds of the
// steady clock; 0 while it has not.
std::atomic<long long> cancelledAtUs{0};

const zarquel::Context* contextOfRequests = nullptr;

// The cancel and the return are both stamped with this clock, so their difference is unaffected by
// changes to the wall clock.
long long nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

// Exits with 2 only for bad arguments. A request that fails still exits with 0, and its failure is
// told in the JSON.
int main(int argc, char** argv) {
  const std::optional<Options> options = parseArgs(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  const Options& o = *options;

  // Blocked before any thread starts, so only the waiter ever takes it.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Done with or without --cancel-on-signal: when no waiter runs, SIGUSR1 stays pending instead of
  // ending the process. sigwait also needs the signal to be blocked.
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

  zarquel::http::globalInit();
  // Never destroyed: the signal waiter may still be cancelling it while
  // the process exits.
  contextOfRequests = new zarquel::Context();
  const zarquel::Context& ctx = *contextOfRequests;
  if (o.cancelled) ctx.cancel();
  if (o.cancelOnSignal) {
    // Detached because sigwait may never return, and joining it would keep the process from
    // ending. The signal set is copied, since main's local may be gone while the thread still
    // waits.
    std::thread([&ctx, usr1] {
      int signal = 0;
      if (sigwait(&usr1, &signal) != 0) return;
      // Stored before the cancel, so a send that returns because of it always finds the stamp set.
      cancelledAtUs.store(nowUs());
      ctx.cancel();
    }).detach();
  }

  auto request = zarquel::http::newRequest(o.method, o.url, ctx);
  if (!request) {
    // Printed in place of the "ready" line, so a reader waiting for "ready" must expect this one
    // too.
    printLine(Json{{"outcome", "no_response"}, {"error", request.error().message()}});
    return 0;
  }
  request->headers = o.headers;
  // --data with an empty text still sets a body, an empty one, unlike leaving the option out.
  request->body = o.data;
  if (o.maxBody) request->maxBodyBytes = *o.maxBody;
  if (o.discardBody) request->bodyHandling = zarquel::http::BodyHandling::discard;
  const zarquel::http::Client client(o.timeoutMs ? std::chrono::milliseconds(*o.timeoutMs)
                                                 : zarquel::http::Client::kDefaultTimeout);

  // Tells the test that sending is about to start. A signal sent from here on is not lost even if
  // the waiter has yet to reach sigwait, because it stays pending.
  printLine(Json{{"event", "ready"}});
  for (long long i = 0; i < o.repeat; ++i) {
    const auto result = client.send(*request);
    // Read before any JSON is built, so that work does not count towards the cancel time.
    const long long returnedAt = nowUs();
    Json line;
    if (result) {
      Json headers = Json::array();
      for (const auto& h : result->headers) headers.push_back(Json::array({h.name, h.value}));
      line["outcome"] = "response";
      line["status"] = result->status;
      line["headers"] = std::move(headers);
      // The status and headers can arrive while reading the body fails; the line then has an empty
      // body and the reason in body_error, which is null otherwise.
      const std::string body = result->body ? *result->body : std::string();
      line["body"] = o.bodyHex ? hex(body) : body;
      line["body_error"] = result->body ? Json(nullptr) : Json(result->body.error().message());
    } else {
      line["outcome"] = "no_response";
      line["error"] = result.error().message();
    }
    // A cancel at 5000 and a return at 5300 print 300. The stamp is set once, so with --repeat
    // later lines count from the same cancel and the figure grows.
    if (const long long at = cancelledAtUs.load(); o.cancelOnSignal && at != 0) {
      line["cancel_to_return_us"] = returnedAt - at;
    }
    printLine(line);
  }
  return 0;
}
