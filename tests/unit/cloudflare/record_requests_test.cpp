#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../updater/updater_fixture.h"

namespace zarquel {
namespace {

using namespace testutil;
using namespace testutil::records;

const std::vector<std::string> kAPIHeaders = {"Authorization: Bearer " + std::string(kToken),
                                              "Content-Type: application/json"};

// The lookup and the patch as they leave the updater: targets as configured
// and answered, without any rewriting, the two API headers on both, and the
// patch body byte for byte.
TEST(RecordRequests, LookupAndPatchGoOutExactly) {
  struct Case {
    const char* name;
    std::string zone;
    std::string subdomain;
    bool proxied;
    std::string recordID;  // as the lookup answers it
    std::string lookupURL;
    std::string patchURL;
    std::string body;
  };
  const Case cases[] = {
      {"plain", "zone-1", "home", false, "r1",
       "https://api.cloudflare.com/client/v4/zones/zone-1/dns_records?type=A&name=home",
       "https://api.cloudflare.com/client/v4/zones/zone-1/dns_records/r1",
       R"({"content":"192.0.2.1","name":"home","proxied":false,"ttl":300,"type":"A"})"},
      {"proxied", "zone-1", "home", true, "r1",
       "https://api.cloudflare.com/client/v4/zones/zone-1/dns_records?type=A&name=home",
       "https://api.cloudflare.com/client/v4/zones/zone-1/dns_records/r1",
       R"({"content":"192.0.2.1","name":"home","proxied":true,"ttl":300,"type":"A"})"},
      {"JSON-special name", "zone-1", "home&co<1>\"x", false, "r1",
       "https://api.cloudflare.com/client/v4/zones/zone-1/dns_records?type=A&name=home&co<1>\"x",
       "https://api.cloudflare.com/client/v4/zones/zone-1/dns_records/r1",
       R"({"content":"192.0.2.1","name":"home\u0026co\u003c1\u003e\"x","proxied":false,"ttl":300,"type":"A"})"},
      {"dot segments stay", "z/../other", "a b", false, "..",
       "https://api.cloudflare.com/client/v4/zones/z/../other/dns_records?type=A&name=a b",
       "https://api.cloudflare.com/client/v4/zones/z/../other/dns_records/..",
       R"({"content":"192.0.2.1","name":"a b","proxied":false,"ttl":300,"type":"A"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterFixture f;
    f.config.Cloudflare.ZoneID = c.zone;
    f.peer.script({foundRecord(c.recordID, "192.0.2.9"), patched()});
    const Context ctx;

    const Status status = f.updater.updateSubdomainAttempt(ctx, c.subdomain, "192.0.2.1", c.proxied);

    ASSERT_TRUE(status) << status.error().message();
    const auto requests = f.peer.requests();
    ASSERT_EQ(requests.size(), 2U);
    const SeenRequest& lookup = requests[0];
    EXPECT_EQ(lookup.method, "GET");
    EXPECT_EQ(lookup.url, c.lookupURL);
    EXPECT_EQ(headerLines(lookup), kAPIHeaders);
    EXPECT_FALSE(lookup.body);
    const SeenRequest& patch = requests[1];
    EXPECT_EQ(patch.method, "PATCH");
    EXPECT_EQ(patch.url, c.patchURL);
    EXPECT_EQ(headerLines(patch), kAPIHeaders);
    EXPECT_EQ(patch.body, c.body);
    for (const SeenRequest& r : requests) {
      EXPECT_EQ(r.ctx, &ctx) << "bound to the pass's context";
      EXPECT_EQ(r.bodyHandling, http::BodyHandling::read);
    }
    EXPECT_TRUE(f.log.records().empty());
  }
}

TEST(RecordRequests, OneAttemptComparesByteForByteAndNamesTheFailedStep) {
  constexpr std::string_view kIP = "192.0.2.1";
  const std::string kName = "home";
  const std::string lookup = lookupURL(kZone, kName);
  const std::string patch = patchURL(kZone, "r1");
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::optional<std::string> error;  // none: success
    std::vector<std::string> targets;  // the URLs asked, in order
  };
  const Case cases[] = {
      {"already holding the address: no patch", {foundRecord("r1", kIP)}, std::nullopt, {lookup}},
      {"a later null leaves the content: no patch",
       {answer(200, R"({"success":true,"result":[{"id":"r1","content":"192.0.2.1","content":null}]})")},
       std::nullopt,
       {lookup}},
      {"a later null leaves success",
       {foundRecord("r1", "x"), answer(200, R"({"success":true,"errors":["a"],"success":null,"errors":null})")},
       std::nullopt,
       {lookup, patch}},
      {"a trailing blank differs", {foundRecord("r1", "192.0.2.1 "), patched()}, std::nullopt, {lookup, patch}},
      {"a record without content differs",
       {answer(200, R"({"success":true,"result":[{"id":"r1"}]})"), patched()},
       std::nullopt,
       {lookup, patch}},
      {"the first record is the one",
       {answer(200, R"({"success":true,"result":[{"id":"r1","content":"x"},{"id":"r2","content":"192.0.2.1"}]})"),
        patched()},
       std::nullopt,
       {lookup, patch}},
      {"the status is not looked at",
       {answer(404, R"({"success":true,"result":[{"id":"r1","content":"x"}]})"),
        answer(500, R"({"success":true,"errors":["ignored"]})")},
       std::nullopt,
       {lookup, patch}},
      {"no record of the name",
       {answer(200, R"({"success":true,"result":[]})")},
       "getting DNS record: no DNS record found for home",
       {lookup}},
      {"the lookup gets no answer",
       {noResponse("connection refused")},
       "getting DNS record: executing request: " + clientFailure("GET", lookup, "connection refused"),
       {lookup}},
      {"the lookup's body cannot be read",
       {bodyFails(200, "connection reset")},
       "getting DNS record: reading response: connection reset",
       {lookup}},
      {"the patch gets no answer",
       {foundRecord("r1", "x"), noResponse("timed out")},
       "executing request: " + clientFailure("PATCH", patch, "timed out"),
       {lookup, patch}},
      {"the patch's body cannot be read",
       {foundRecord("r1", "x"), bodyFails(200, "connection reset")},
       "reading response: connection reset",
       {lookup, patch}},
      {"the patch refused",
       {foundRecord("r1", "x"), answer(200, R"({"success":false,"errors":["a","b"]})")},
       "cloudflare API error: [a b]",
       {lookup, patch}},
      {"the patch's envelope without success",
       {foundRecord("r1", "x"), answer(200, "null")},
       "cloudflare API error: []",
       {lookup, patch}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterFixture f;
    f.peer.script(c.replies);
    const Context ctx;

    const Status status = f.updater.updateSubdomainAttempt(ctx, kName, std::string(kIP), false);

    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), *c.error);
    } else {
      EXPECT_TRUE(status) << status.error().message();
    }
    std::vector<std::string> targets;
    for (const SeenRequest& r : f.peer.requests()) targets.push_back(r.url);
    EXPECT_EQ(targets, c.targets);
    const bool upToDate = c.targets.size() == 1 && !c.error;
    EXPECT_EQ(f.log.records(),
              upToDate ? std::vector<std::string>{records::upToDate(kName, kIP)} : std::vector<std::string>{});
  }
}

// A record id that cannot stand in a URL is refused before anything is sent,
// and the token, should the answer have echoed it into the id, is not shown.
TEST(RecordRequests, RecordIDThatBreaksTheURLFailsTheRequestBeforeSending) {
  UpdaterFixture f;
  f.peer.script({foundRecord(std::string(kToken) + "\\u0001", "x")});
  const Context ctx;

  const Status status = f.updater.updateSubdomainAttempt(ctx, "home", "192.0.2.1", false);

  ASSERT_FALSE(status);
  const std::string message = status.error().message();
  EXPECT_EQ(message.rfind("creating request: ", 0), 0U) << message;
  EXPECT_EQ(message.find(kToken), std::string::npos) << message;
  EXPECT_NE(message.find("/dns_records/***"), std::string::npos) << message;
  EXPECT_EQ(f.peer.requests().size(), 1U) << "only the lookup went out";
}

}  // namespace
}  // namespace zarquel
