// One record's attempt as the updater makes it: the lookup's content compared
// byte for byte, the failed step named, the up-to-date record logged, and the
// token hidden inside what came from the answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "updater_fixture.h"

namespace zarquel {
namespace {

using namespace testutil;
using namespace testutil::records;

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

// The token is hidden inside what came from an answer, and only there: a
// token of one letter or one bracket leaves the program's own words as they
// are, and a token of blanks is never looked for. A record id that cannot
// stand in a URL is refused before anything is sent.
TEST(RecordRequests, TheTokenIsHiddenInsideTheAnswersTextAlone) {
  const std::string token(kToken);
  struct Case {
    const char* name;
    std::string token;
    std::vector<Reply> replies;
    std::string error;
    std::size_t sent;  // requests that went out
  };
  const Case cases[] = {
      {"the error list echoing the token", token,
       {answer(403, R"({"success":false,"errors":["Bearer secret-token","xsecret-tokensecret-tokeny"]})")},
       "getting DNS record: cloudflare API error: [Bearer *** x******y]", 1},
      {"a record id echoing the token breaks the URL", token, {foundRecord(token + "\\u0001", "x")},
       R"(creating request: parse "https://api.cloudflare.com/client/v4/zones/zone-1/dns_records/***\x01": )"
       "invalid control character in URL",
       1},
      {"a one-letter token in the error list", "e", {answer(403, R"({"errors":["bad e-mail"]})")},
       "getting DNS record: cloudflare API error: [bad ***-mail]", 1},
      {"a one-letter token in a record id", "e", {foundRecord("re\\u0001", "x")},
       R"(creating request: parse "https://api.cloudflare.com/client/v4/zones/zone-1/dns_records/r***\x01": )"
       "invalid control character in URL",
       1},
      {"a one-letter token in the bytes a decode error quotes", "r", {answer(200, "r")},
       "getting DNS record: parsing response: invalid character '***' looking for beginning of value", 1},
      {"a one-letter token in a number a decode error quotes", "5",
       {answer(200, R"({"success":true,"result":[{"ttl":1.5}]})")},
       "getting DNS record: parsing response: cannot decode number 1.*** into field result.ttl of type int64", 1},
      {"a one-letter token in the patch's error list", "o",
       {foundRecord("r1", "x"), answer(200, R"({"errors":["no"]})")}, "cloudflare API error: [n***]", 2},
      {"a bracket token", "[", {answer(403, R"({"errors":["a[1]","["]})")},
       "getting DNS record: cloudflare API error: [a***1] ***]", 1},
      {"a token of one blank", " ", {answer(403, R"({"errors":["a b"," "]})")},
       "getting DNS record: cloudflare API error: [a b  ]", 1},
      {"a token of blanks", " \t ", {answer(403, R"({"errors":[" \t "]})")},
       "getting DNS record: cloudflare API error: [ \t ]", 1},
      {"a token in own words only", "DNS", {answer(200, R"({"success":true,"result":[]})")},
       "getting DNS record: no DNS record found for home", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterFixture f;
    f.config.Cloudflare.APIToken = c.token;
    f.peer.script(c.replies);
    const Context ctx;

    const Status status = f.updater.updateSubdomainAttempt(ctx, "home", "192.0.2.1", false);

    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_EQ(f.peer.requests().size(), c.sent);
  }
}

}  // namespace
}  // namespace zarquel
