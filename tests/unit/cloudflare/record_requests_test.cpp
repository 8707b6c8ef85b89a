/*
 * Runs a record lookup and then a patch against a scripted peer and compares both requests as the
 * peer saw them. The record ID travels through the test: it is put into the scripted answer, read
 * back by the lookup and passed on into the patch's URL. Each case thus checks the URLs, headers
 * and body of one full update.
 */
#include "cloudflare/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_replies.h"
#include "base/context.h"
#include "config/config.h"

namespace zarquel {
namespace {

using namespace testutil;

// Compared as a whole list, so the order of the headers counts as well as their text.
const std::vector<std::string> kAPIHeaders = {"Authorization: Bearer " + std::string(kToken),
                                              "Content-Type: application/json"};

// The lookup and the patch as they leave the client: targets as configured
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
    CloudflareConfig account;
    account.APIToken = std::string(kToken);
    account.ZoneID = c.zone;
    ScriptedSender peer({foundRecord(c.recordID, "192.0.2.9"), patched()});
    const Context ctx;

    const Result<CloudflareDNSRecord> found = cloudflare::findRecord(ctx, peer, account, "A", c.subdomain);
    // Stops the case here on failure, since the lines below read the record.
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->ID, c.recordID);
    // The braces are filled by position: name, content, proxied, type. No ttl is given, yet the
    // body is expected to carry 300.
    const Status status =
        cloudflare::patchRecord(ctx, peer, account, found->ID, {c.subdomain, "192.0.2.1", c.proxied, "A"});

    ASSERT_TRUE(status) << status.error().message();
    const auto requests = peer.requests();
    // Must hold before the two requests are indexed.
    ASSERT_EQ(requests.size(), 2U);
    const SeenRequest& lookup = requests[0];
    EXPECT_EQ(lookup.method, "GET");
    EXPECT_EQ(lookup.url, c.lookupURL);
    EXPECT_EQ(headerLines(lookup), kAPIHeaders);
    // The lookup has to go out without a body.
    EXPECT_FALSE(lookup.body);
    const SeenRequest& patch = requests[1];
    EXPECT_EQ(patch.method, "PATCH");
    EXPECT_EQ(patch.url, c.patchURL);
    EXPECT_EQ(headerLines(patch), kAPIHeaders);
    EXPECT_EQ(patch.body, c.body);
    for (const SeenRequest& r : requests) {
      // Compares addresses: the request must refer to this very context, and an equal copy would
      // not do.
      EXPECT_EQ(r.ctx, &ctx) << "bound to the caller's context";
      EXPECT_EQ(r.bodyHandling, http::BodyHandling::read);
    }
  }
}

}  // namespace
}  // namespace zarquel
