/*
 * Calls the notification directly, without a pass around it, and checks the request it sends and
 * the one log line it leaves. The call runs on the test's own thread, so requests and log are read
 * as soon as it returns, with no waiting. One test covers the outcomes by URL and reply, the other
 * the exact content of the request.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../updater/updater_fixture.h"
#include "base/time_text.h"

namespace zarquel {
namespace {

using namespace testutil;

constexpr std::string_view kHook = "https://hooks.example.net/zarquel?key=1";

// The notification: one POST, whatever the answer, and its outcome in one
// record.
TEST(SendWebhook, PostsOnceAndLogsTheOutcome) {
  struct Case {
    const char* name;
    std::string url;
    std::vector<Reply> replies;
    // Zero means that the call ended before anything reached the peer.
    std::size_t requests;
    std::vector<std::string> records;
  };
  // The control character makes building the request fail. The expected line takes its error from
  // the same builder, so the wording is not repeated here.
  const std::string badURL = "https://hooks.example.net/\x01";
  // The 500 case scripts a second reply on purpose: a retry would take it and show up as a second
  // request.
  const Case cases[] = {
      {"200", std::string(kHook), {answer(200, "")}, 1, {record(Level::info, "Webhook sent", {{"status", 200}})}},
      {"404 is sent too", std::string(kHook), {answer(404, "")}, 1,
       {record(Level::info, "Webhook sent", {{"status", 404}})}},
      {"500 is not retried", std::string(kHook), {answer(500, "oops"), answer(200, "")}, 1,
       {record(Level::info, "Webhook sent", {{"status", 500}})}},
      {"no answer", std::string(kHook), {noResponse("connection refused")}, 1,
       {record(Level::error, "Failed to send webhook",
               {{"error", Error(clientFailure("POST", std::string(kHook), "connection refused"))}})}},
      {"no scheme: built, and failing when sent", "hooks.example.net/x", {noResponse("unsupported protocol")}, 1,
       {record(Level::error, "Failed to send webhook",
               {{"error", Error(clientFailure("POST", "hooks.example.net/x", "unsupported protocol"))}})}},
      {"a URL that cannot be parsed", badURL, {}, 0,
       {record(Level::error, "Failed to create webhook request", {{"error", http::newRequest("POST", badURL).error()}})}},
      {"no URL: nothing at all", "", {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterFixture f;
    // The flag is on in every case, so only the URL and the reply decide the outcome.
    f.config.Webhook = {true, c.url};
    f.peer.script(c.replies);

    f.updater.sendWebhook("192.0.2.1");

    EXPECT_EQ(f.peer.requests().size(), c.requests);
    EXPECT_EQ(f.log.records(), c.records);
  }
}

TEST(SendWebhook, RequestCarriesTheEscapedAddressAndTheTime) {
  UpdaterFixture f;
  f.config.Webhook = {true, std::string(kHook)};
  f.peer.script({answer(200, "")});
  // The body holds the time of the call, which the test cannot set, so readings from both sides of
  // the call are kept and a match with either is accepted.
  const auto before = std::chrono::system_clock::now();

  f.updater.sendWebhook("192.0.2.1<&>\"");

  const auto after = std::chrono::system_clock::now();
  const auto requests = f.peer.requests();
  ASSERT_EQ(requests.size(), 1U);
  const SeenRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, kHook);
  EXPECT_EQ(headerLines(r), std::vector<std::string>{"Content-Type: application/json"})
      << "no Authorization, no header of the program's own but this";
  EXPECT_EQ(r.ctx, &Context::background()) << "a stop must not cut the notification short";
  EXPECT_EQ(r.bodyHandling, http::BodyHandling::discard) << "only the status is wanted";
  const auto body = [](std::chrono::system_clock::time_point t) {
    // In a raw string the backslashes stay as written, so this is the escaped text itself.
    // Comparing text rather than parsed JSON also fixes the key order and the form of the escapes.
    return R"({"event":"ip_changed","new_ip":"192.0.2.1\u003c\u0026\u003e\"","time":")" + formatTimeText(t) + "\"}";
  };
  // Must stop the test when there is no body, because the next line dereferences it.
  ASSERT_TRUE(r.body);
  EXPECT_TRUE(*r.body == body(before) || *r.body == body(after)) << *r.body;
}

}  // namespace
}  // namespace zarquel
