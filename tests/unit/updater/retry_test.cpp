/*
 * Checks how updateSubdomain repeats failed attempts, pauses between them and reacts to a stop,
 * with a peer that answers from a script. Each row sets the attempt limit and delay, runs one
 * update of kName to kIP, then compares the error, the log records and the number of requests. An
 * attempt looks the record up first and patches it when the address differs, so one attempt can
 * cost two requests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "updater_fixture.h"

namespace zarquel {
namespace {

using namespace testutil;
using namespace testutil::records;

constexpr std::string_view kName = "home.example.com";
constexpr std::string_view kIP = "192.0.2.1";

// The wording for a lookup the API answered with a refusal; a lookup that got no response reads as
// in lookupStopped.
std::string apiError(const std::string& entry) { return "getting DNS record: cloudflare API error: [" + entry + "]"; }

std::string lookupStopped() {
  return "getting DNS record: executing request: " + clientFailure("GET", lookupURL(kZone, kName), "context canceled");
}

// A pause follows an attempt only if another is left. That is why the single-attempt row can carry
// an hour's delay and still finish, and why a stop in the third of three attempts reports the
// attempts used up, not the cancellation. After a lost patch answer the next attempt starts again
// from the lookup, finds kIP in place and sends no second patch: lookup, patch, lookup, 3
// requests.
TEST(UpdateSubdomain, RetriesEveryFailureUpToMaxAttemptsAndLogsEachOne) {
  // Pauses of an hour can only end at once, by the stop; every other row
  // pauses for nothing.
  constexpr std::int64_t kHour = 3600;
  enum class Start { running, stopped };
  struct Case {
    const char* name;
    std::int64_t maxAttempts;
    std::int64_t delaySeconds;
    Start start;
    std::vector<Reply> replies;
    std::optional<std::string> error;  // none: success
    std::vector<std::string> records;
    // Requests, not attempts: in the negative-delay row the first attempt fails at its lookup and
    // the second does a lookup and a patch, which makes 3.
    std::size_t requests;
  };
  const Case cases[] = {
      {"second attempt succeeds",
       3, 0, Start::running,
       {refused("busy"), foundRecord("r1", kIP)},
       std::nullopt,
       {attemptFailed(kName, 1, 3, apiError("busy")), upToDate(kName, kIP)},
       2},
      {"every attempt fails: the last error is the cause",
       3, 0, Start::running,
       {refused("one"), refused("two"), refused("three")},
       "failed after 3 attempts: " + apiError("three"),
       {attemptFailed(kName, 1, 3, apiError("one")), attemptFailed(kName, 2, 3, apiError("two")),
        attemptFailed(kName, 3, 3, apiError("three"))},
       3},
      {"a single attempt",
       1, kHour, Start::running,
       {refused("no")},
       "failed after 1 attempts: " + apiError("no"),
       {attemptFailed(kName, 1, 1, apiError("no"))},
       1},
      {"zero attempts: nothing is tried or logged",
       0, 0, Start::running, {}, "failed after 0 attempts: no attempt was made", {}, 0},
      {"negative attempts: the same",
       -2, 0, Start::running, {}, "failed after -2 attempts: no attempt was made", {}, 0},
      {"a negative delay is no pause",
       2, -5, Start::running,
       {noResponse("timed out"), foundRecord("r1", "192.0.2.9"), patched()},
       std::nullopt,
       {attemptFailed(kName, 1, 2,
                      "getting DNS record: executing request: " +
                          clientFailure("GET", lookupURL(kZone, kName), "timed out"))},
       3},
      {"a patch applied but its answer lost: the next attempt finds it done",
       2, 0, Start::running,
       {foundRecord("r1", "192.0.2.9"), bodyFails(200, "connection reset"), foundRecord("r1", kIP)},
       std::nullopt,
       {attemptFailed(kName, 1, 2, "reading response: connection reset"), upToDate(kName, kIP)},
       3},
      {"stop during the first attempt: the pause ends at once with the stop",
       3, kHour, Start::running,
       {stopDuring()},
       "context canceled",
       {attemptFailed(kName, 1, 3, lookupStopped())},
       1},
      {"stop during the last attempt: the attempts ran out first",
       3, 0, Start::running,
       {refused("one"), refused("two"), stopDuring()},
       "failed after 3 attempts: " + lookupStopped(),
       {attemptFailed(kName, 1, 3, apiError("one")), attemptFailed(kName, 2, 3, apiError("two")),
        attemptFailed(kName, 3, 3, lookupStopped())},
       3},
      {"stopped before the call: one attempt is still made",
       3, kHour, Start::stopped,
       {},
       "context canceled",
       {attemptFailed(kName, 1, 3, lookupStopped())},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterFixture f;
    f.config.Retry = {c.maxAttempts, c.delaySeconds};
    f.peer.script(c.replies);
    const Context ctx;
    // Must come before the call. The peer then fails the lookup as cancelled although the script
    // is empty, and the hour's pause ends at once.
    if (c.start == Start::stopped) ctx.cancel();

    const Status status = f.updater.updateSubdomain(ctx, std::string(kName), std::string(kIP), false);

    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), *c.error);
      // Equal text is not enough: the returned error must also match ctx.err(), so that callers
      // can recognise a stop.
      if (*c.error == "context canceled") {
        EXPECT_TRUE(status.error().is(ctx.err())) << "the context's own error, not wrapped";
      }
    } else {
      EXPECT_TRUE(status) << status.error().message();
    }
    EXPECT_EQ(f.log.records(), c.records);
    EXPECT_EQ(f.peer.requests().size(), c.requests);
  }
}

}  // namespace
}  // namespace zarquel
