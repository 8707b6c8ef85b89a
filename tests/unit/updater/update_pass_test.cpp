/*
 * Runs whole update passes in process against a scripted peer and checks three results: the
 * address the updater remembers, the requests that went out, and the log lines, compared as exact
 * text. Replies are handed out in arrival order, so each script must list them in the order the
 * pass sends its requests: echo service first, then each subdomain's lookup and patch, then the
 * notification. Since the notification is posted from another thread, the tests that expect one
 * wait for that thread before reading the requests or the log.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater_fixture.h"

namespace zarquel {
namespace {

using namespace testutil;
using namespace testutil::records;

// Only a destination to compare against; the peer answers from its script, so nothing leaves the
// process.
constexpr std::string_view kHook = "https://hooks.example.net/zarquel";

std::string sent(const std::string& method, const std::string& url) { return method + " " + url; }

// Reduces the recorded requests to "METHOD URL" text in arrival order, so one vector comparison
// catches a missing, extra or reordered request.
std::vector<std::string> targets(const std::vector<SeenRequest>& requests) {
  std::vector<std::string> out;
  for (const SeenRequest& r : requests) out.push_back(sent(r.method, r.url));
  return out;
}

// Wraps the client's text in the two prefixes the updater adds. For b.example.com and "connection
// reset" the text ends in `name=b.example.com": connection reset`.
std::string lookupFailed(std::string_view name, const std::string& cause) {
  return "getting DNS record: executing request: " + clientFailure("GET", lookupURL(kZone, name), cause);
}

TEST(UpdateDNS, ActsOnlyOnAChangedAddressAndRecordsItWhateverTheRecordsDid) {
  enum class Webhook { off, on };
  struct Case {
    const char* name;
    std::string lastIP;
    std::vector<SubdomainConfig> subdomains;
    Webhook webhook;
    std::vector<Reply> replies;
    std::string expectedLastIP;
    std::vector<std::string> requests;  // "METHOD URL", in order
    // Every log line of the pass in order, debug lines included, because the fixture logs at debug
    // level.
    std::vector<std::string> records;
  };
  const std::string echo = sent("GET", kEchoServices[0]);
  const std::string hook = sent("POST", std::string(kHook));
  // Shared by each case that announces a change, so the last reply in those scripts has to be a
  // 204.
  const std::string webhookSent = record(Level::info, "Webhook sent", {{"status", 204}});
  const Case cases[] = {
      {"unchanged: no API request and no notification",
       "192.0.2.1",
       {{"a.example.com", false}},
       Webhook::on,
       {answer(200, "192.0.2.1\n")},
       "192.0.2.1",
       {echo},
       {currentIP("192.0.2.1"), record(Level::debug, "IP unchanged, skipping update")}},
      {"first pass: every entry in order, the current one without a patch",
       "",
       {{"a.example.com", false}, {"b.example.com", true}},
       Webhook::off,
       {answer(200, "192.0.2.1"), foundRecord("ra", "192.0.2.1"), foundRecord("rb", "192.0.2.9"), patched()},
       "192.0.2.1",
       {echo, sent("GET", lookupURL(kZone, "a.example.com")), sent("GET", lookupURL(kZone, "b.example.com")),
        sent("PATCH", patchURL(kZone, "rb"))},
       {currentIP("192.0.2.1"), ipChanged("", "192.0.2.1"), upToDate("a.example.com", "192.0.2.1"),
        updated("a.example.com", "192.0.2.1"), updated("b.example.com", "192.0.2.1")}},
      {"a difference in one byte is a change",
       "192.0.2.1",
       {{"a.example.com", false}},
       Webhook::on,
       {answer(200, "192.0.2.01"), foundRecord("ra", "192.0.2.01"), answer(204, "")},
       "192.0.2.01",
       {echo, sent("GET", lookupURL(kZone, "a.example.com")), hook},
       {currentIP("192.0.2.01"), ipChanged("192.0.2.1", "192.0.2.01"), upToDate("a.example.com", "192.0.2.01"),
        updated("a.example.com", "192.0.2.01"), webhookSent}},
      {"every entry failing: address still recorded and announced",
       "192.0.2.1",
       {{"a.example.com", false}, {"b.example.com", false}},
       Webhook::on,
       {answer(200, "192.0.2.2"), refused("bad token"), noResponse("connection reset"), answer(204, "")},
       "192.0.2.2",
       {echo, sent("GET", lookupURL(kZone, "a.example.com")), sent("GET", lookupURL(kZone, "b.example.com")), hook},
       {currentIP("192.0.2.2"), ipChanged("192.0.2.1", "192.0.2.2"),
        attemptFailed("a.example.com", 1, 1, "getting DNS record: cloudflare API error: [bad token]"),
        updateFailed("a.example.com", "failed after 1 attempts: getting DNS record: cloudflare API error: [bad token]"),
        attemptFailed("b.example.com", 1, 1, lookupFailed("b.example.com", "connection reset")),
        updateFailed("b.example.com", "failed after 1 attempts: " + lookupFailed("b.example.com", "connection reset")),
        webhookSent}},
      {"no subdomains: the change is still recorded and announced",
       "",
       {},
       Webhook::on,
       {answer(200, "192.0.2.1"), answer(204, "")},
       "192.0.2.1",
       {echo, hook},
       {currentIP("192.0.2.1"), ipChanged("", "192.0.2.1"), webhookSent}},
      {"notification off: nothing is posted whatever the URL",
       "",
       {},
       Webhook::off,
       {answer(200, "192.0.2.1")},
       "192.0.2.1",
       {echo},
       {currentIP("192.0.2.1"), ipChanged("", "192.0.2.1")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps requests, log lines and unused replies from leaking into
    // the next one.
    UpdaterFixture f;
    f.config.Cloudflare.Subdomains = c.subdomains;
    // The URL is set even when the notification is off, so the flag alone must hold the post back.
    f.config.Webhook = {c.webhook == Webhook::on, std::string(kHook)};
    f.updater.lastIP = c.lastIP;
    f.peer.script(c.replies);
    const Context ctx;

    const Status status = f.updater.updateDNS(ctx);
    // The notification runs on a task of its own that the pass does not
    // wait for.
    EXPECT_TRUE(f.peer.waitForRequests(c.requests.size()));
    // A request is recorded before its outcome is logged, so the count alone does not prove that
    // "Webhook sent" is written. The count has to come first, though, as this call knows only of
    // threads that have already sent something.
    f.peer.waitForOtherThreads();

    EXPECT_TRUE(status) << status.error().message();
    EXPECT_EQ(f.updater.lastIP, c.expectedLastIP);
    EXPECT_EQ(targets(f.peer.requests()), c.requests);
    EXPECT_EQ(f.log.records(), c.records);
  }
}

TEST(UpdateDNS, FailedDiscoveryEndsThePassAndKeepsTheLastAddress) {
  UpdaterFixture f;
  f.config.Webhook = {true, std::string(kHook)};
  f.updater.lastIP = "192.0.2.1";
  // One way of failing for each service: an error status, no response, and a body that is blank.
  f.peer.script({answer(500, ""), noResponse("no route to host"), answer(200, " ")});
  const Context ctx;

  const Status status = f.updater.updateDNS(ctx);

  ASSERT_FALSE(status);
  // The message carries the second service's failure, the only one in which the client itself
  // failed; the 500 and the blank body leave no text in it and no log line.
  EXPECT_EQ(status.error().message(), "getting current IP: all IP services failed: " +
                                          clientFailure("GET", kEchoServices[1], "no route to host"));
  EXPECT_EQ(f.updater.lastIP, "192.0.2.1");
  EXPECT_EQ(f.peer.requests().size(), 3U) << "no API request and no notification";
  // The pass leaves its own failure to the loop to log.
  EXPECT_EQ(f.log.records(), std::vector<std::string>{serviceFailed(kEchoServices[1], "no route to host")});
}

// A stop during the first record's work does not abandon the pass: every
// later record is still visited, each failing at once, and the change is
// still recorded and announced, the announcement not bound to the stop.
TEST(UpdateDNS, StopDuringTheRecordWorkVisitsEveryRemainingRecord) {
  UpdaterFixture f;
  f.config.Cloudflare.Subdomains = {{"a.example.com", false}, {"b.example.com", false}, {"c.example.com", false}};
  // Three attempts are allowed, yet the expected log shows only attempt 1 of 3 for each name, so a
  // cancelled context must end the retries.
  f.config.Retry = {3, 3600};
  f.config.Webhook = {true, std::string(kHook)};
  // Three replies serve five requests: the echo, the lookup of a.example.com that triggers the
  // stop, and the notification. The lookups of b and c arrive already cancelled and take no reply,
  // which leaves the last one for the POST.
  f.peer.script({answer(200, "192.0.2.1"), stopDuring(), answer(200, "")});
  const Context ctx;

  const Status status = f.updater.updateDNS(ctx);
  EXPECT_TRUE(f.peer.waitForRequests(5));
  f.peer.waitForOtherThreads();

  EXPECT_TRUE(status);
  EXPECT_EQ(f.updater.lastIP, "192.0.2.1");
  std::vector<std::string> expected = {currentIP("192.0.2.1"), ipChanged("", "192.0.2.1")};
  for (const char* name : {"a.example.com", "b.example.com", "c.example.com"}) {
    expected.push_back(attemptFailed(name, 1, 3, lookupFailed(name, "context canceled")));
    expected.push_back(updateFailed(name, "context canceled"));
  }
  expected.push_back(record(Level::info, "Webhook sent", {{"status", 200}}));
  EXPECT_EQ(f.log.records(), expected);

  const auto requests = f.peer.requests();
  ASSERT_EQ(requests.size(), 5U);
  // Requests 2 and 3 are the lookups of b and c. Request 1, for a, is left out because its context
  // was cancelled only after it had arrived.
  for (std::size_t i = 2; i < 4; ++i) EXPECT_TRUE(requests[i].cancelledOnArrival) << requests[i].url;
  EXPECT_EQ(requests[4].method, "POST");
  // Compares addresses: the notification must use the background context itself, not the one the
  // pass was given.
  EXPECT_EQ(requests[4].ctx, &Context::background());
  EXPECT_FALSE(requests[4].cancelledOnArrival);
}

// Stopped before the loop starts: the initial pass still runs, its requests
// failing at once, its failure is logged, and the first wait returns.
TEST(Run, StoppedBeforeStartRunsTheInitialPassAndReturns) {
  // No replies are scripted, since requests with a cancelled context never take one.
  UpdaterFixture f;
  const Context ctx;
  ctx.cancel();

  // Runs on the test's own thread, so a wait that missed the cancellation would hang the test
  // here.
  f.updater.run(ctx);

  std::vector<std::string> expected;
  for (const std::string& service : kEchoServices) expected.push_back(serviceFailed(service, "context canceled"));
  // All three services fail in the client this time, and the error names the last one asked.
  expected.push_back(record(
      Level::error, "Initial DNS update failed",
      {{"error", Error("getting current IP: all IP services failed: " +
                       clientFailure("GET", kEchoServices[2], "context canceled"))}}));
  EXPECT_EQ(f.log.records(), expected);
  // The peer records cancelled requests too, so the count shows that every service was tried.
  EXPECT_EQ(f.peer.requests().size(), 3U);
}

}  // namespace
}  // namespace zarquel
