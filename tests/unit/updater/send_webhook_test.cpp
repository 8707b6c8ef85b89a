// The change notification as the updater sends it: one POST, whatever the
// answer, and its outcome in one record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater_fixture.h"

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
    std::size_t requests;
    std::vector<std::string> records;
  };
  const std::string badURL = "https://hooks.example.net/\x01";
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
    f.config.Webhook = {true, c.url};
    f.peer.script(c.replies);

    f.updater.sendWebhook("192.0.2.1");

    EXPECT_EQ(f.peer.requests().size(), c.requests);
    EXPECT_EQ(f.log.records(), c.records);
  }
}

}  // namespace
}  // namespace zarquel
