// The IPv6 work of a pass: after the IPv4 work, for the entries with
// `aaaa`, its records tagged "type":"AAAA", and never in the IPv4 work's way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater_fixture.h"

namespace zarquel {
namespace {

using namespace testutil;
using namespace testutil::records;

constexpr std::string_view kHook = "https://hooks.example.net/zarquel";
const std::string kIPv6Services[] = {"https://api6.ipify.org", "https://ipv6.icanhazip.com", "https://v6.ident.me"};

std::string sent(const std::string& method, const std::string& url) { return method + " " + url; }

std::vector<std::string> targets(const std::vector<SeenRequest>& requests) {
  std::vector<std::string> out;
  for (const SeenRequest& r : requests) out.push_back(sent(r.method, r.url));
  return out;
}

std::string lookupAAAA(std::string_view name) {
  return "https://api.cloudflare.com/client/v4/zones/" + std::string(kZone) + "/dns_records?type=AAAA&name=" +
         std::string(name);
}

// The IPv6 work's records: the IPv4 work's, with "type":"AAAA" last.
std::string v6(Level level, std::string_view message, std::initializer_list<Attr> attrs = {}) {
  std::vector<Attr> all(attrs);
  all.emplace_back("type", "AAAA");
  // formatLine takes a braced list; rebuild one of the right length.
  switch (all.size()) {
    case 1: return record(level, message, {all[0]});
    case 2: return record(level, message, {all[0], all[1]});
    case 3: return record(level, message, {all[0], all[1], all[2]});
    case 4: return record(level, message, {all[0], all[1], all[2], all[3]});
    default: return record(level, message, {all[0], all[1], all[2], all[3], all[4]});
  }
}

Config dualStack() {
  Config config = testConfig();
  config.Cloudflare.Subdomains = {{.Name = "a.example.com", .AAAA = true}, {.Name = "b.example.com", .Proxied = true}};
  return config;
}

TEST(IPv6Pass, BothAddressesChangingUpdateBothRecordKindsInTurn) {
  UpdaterFixture f(dualStack());
  f.peer.script({answer(200, "192.0.2.1\n"), foundRecord("ra", "192.0.2.9"), patched(),
                 foundRecord("rb", "192.0.2.9"), patched(),
                 answer(200, "2001:0DB9:0:0::1\n"), foundRecord("r6", "2001:db9::99"), patched()});
  const Context ctx;

  ASSERT_TRUE(f.updater.updateDNS(ctx));

  EXPECT_EQ(f.updater.lastIP, "192.0.2.1");
  EXPECT_EQ(f.updater.lastIPv6, "2001:db9::1");
  const auto requests = f.peer.requests();
  EXPECT_EQ(targets(requests),
            (std::vector<std::string>{sent("GET", kEchoServices[0]), sent("GET", lookupURL(kZone, "a.example.com")),
                                      sent("PATCH", patchURL(kZone, "ra")),
                                      sent("GET", lookupURL(kZone, "b.example.com")),
                                      sent("PATCH", patchURL(kZone, "rb")), sent("GET", kIPv6Services[0]),
                                      sent("GET", lookupAAAA("a.example.com")), sent("PATCH", patchURL(kZone, "r6"))}));
  ASSERT_EQ(requests.size(), 8U);
  EXPECT_EQ(requests[0].addresses, http::Addresses::any);
  EXPECT_EQ(requests[5].addresses, http::Addresses::ipv6Only);
  EXPECT_EQ(requests[2].body, R"({"content":"192.0.2.1","name":"a.example.com","proxied":false,"ttl":300,"type":"A"})");
  EXPECT_EQ(requests[7].body,
            R"({"content":"2001:db9::1","name":"a.example.com","proxied":false,"ttl":300,"type":"AAAA"})");
  EXPECT_EQ(headerLines(requests[7]), headerLines(requests[2]));

  EXPECT_EQ(f.log.records(),
            (std::vector<std::string>{
                currentIP("192.0.2.1"), ipChanged("", "192.0.2.1"), updated("a.example.com", "192.0.2.1"),
                updated("b.example.com", "192.0.2.1"), v6(Level::info, "Current public IP", {{"ip", "2001:db9::1"}}),
                v6(Level::info, "IP changed, updating DNS records", {{"old_ip", ""}, {"new_ip", "2001:db9::1"}}),
                v6(Level::info, "Successfully updated subdomain",
                   {{"subdomain", "a.example.com"}, {"ip", "2001:db9::1"}})}));

  // The next pass: both unchanged, the AAAA record's content compared as an
  // address when it is looked at again.
  f.peer.script({answer(200, "192.0.2.1"), answer(200, "2001:db9:0::1")});
  ASSERT_TRUE(f.updater.updateDNS(ctx));
  const auto records = f.log.records();
  EXPECT_EQ(std::vector<std::string>(records.end() - 4, records.end()),
            (std::vector<std::string>{currentIP("192.0.2.1"), record(Level::debug, "IP unchanged, skipping update"),
                                      v6(Level::info, "Current public IP", {{"ip", "2001:db9::1"}}),
                                      v6(Level::debug, "IP unchanged, skipping update")}));
  EXPECT_EQ(f.peer.requests().size(), 10U);
}

TEST(IPv6Pass, AnAAAARecordWrittenInAnotherFormIsUpToDate) {
  Config config = dualStack();
  config.Cloudflare.Subdomains = {{.Name = "a.example.com", .AAAA = true}};
  UpdaterFixture f(config);
  f.updater.lastIP = "192.0.2.1";
  f.peer.script({answer(200, "192.0.2.1"), answer(200, "2001:db9::1"), foundRecord("r6", "2001:DB9:0000::0001")});
  const Context ctx;

  ASSERT_TRUE(f.updater.updateDNS(ctx));

  EXPECT_EQ(f.peer.requests().size(), 3U) << "no patch";
  const auto records = f.log.records();
  ASSERT_GE(records.size(), 2U);
  EXPECT_EQ(records[records.size() - 2],
            v6(Level::debug, "DNS record already up to date", {{"subdomain", "a.example.com"}, {"ip", "2001:db9::1"}}));
}

// A host without IPv6: one warning, and the A records, lastIP and the
// pass's result are as they would be without the IPv6 work.
TEST(IPv6Pass, FailingIPv6LeavesTheIPv4WorkAlone) {
  UpdaterFixture f(dualStack());
  f.peer.script({answer(200, "192.0.2.1"), foundRecord("ra", "192.0.2.1"), foundRecord("rb", "192.0.2.1"),
                 noResponse("network is unreachable"), answer(200, "fe80::1%eth0"), answer(200, "192.0.2.1")});
  const Context ctx;

  const Status status = f.updater.updateDNS(ctx);

  EXPECT_TRUE(status) << status.error().message();
  EXPECT_EQ(f.updater.lastIP, "192.0.2.1");
  EXPECT_EQ(f.updater.lastIPv6, "");
  const std::string cause = clientFailure("GET", kIPv6Services[0], "network is unreachable");
  EXPECT_EQ(f.log.records(),
            (std::vector<std::string>{
                currentIP("192.0.2.1"), ipChanged("", "192.0.2.1"), upToDate("a.example.com", "192.0.2.1"),
                updated("a.example.com", "192.0.2.1"), upToDate("b.example.com", "192.0.2.1"),
                updated("b.example.com", "192.0.2.1"),
                v6(Level::debug, "IP service failed", {{"service", kIPv6Services[0]}, {"error", Error(cause)}}),
                v6(Level::debug, "IP service failed",
                   {{"service", kIPv6Services[1]}, {"error", Error("not an IPv6 address: fe80::1%eth0")}}),
                v6(Level::debug, "IP service failed",
                   {{"service", kIPv6Services[2]}, {"error", Error("not an IPv6 address: 192.0.2.1")}}),
                v6(Level::warn, "DNS update failed",
                   {{"error", Error("getting current IPv6: all IPv6 services failed: not an IPv6 address: 192.0.2.1")}}),
            }));

  // The IPv4 address failing does not keep the IPv6 work from its records.
  f.peer.script({noResponse("down"), noResponse("down"), noResponse("down"), answer(200, "2001:db9::1"),
                 foundRecord("r6", "2001:db9::2"), refused("locked")});
  const Status second = f.updater.updateDNS(ctx);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "getting current IP: all IP services failed: " + clientFailure("GET", kEchoServices[2], "down"));
  EXPECT_EQ(f.updater.lastIP, "192.0.2.1");
  EXPECT_EQ(f.updater.lastIPv6, "2001:db9::1") << "recorded once every AAAA record was tried";
  const auto records = f.log.records();
  EXPECT_EQ(records.back(), v6(Level::error, "Failed to update subdomain",
                               {{"subdomain", "a.example.com"},
                                {"error", Error("failed after 1 attempts: cloudflare API error: [locked]")}}));
}

TEST(IPv6Pass, AChangedIPv6AddressIsAnnouncedAsItsOwnEvent) {
  Config config = dualStack();
  config.Cloudflare.Subdomains = {{.Name = "a.example.com", .AAAA = true}};
  config.Webhook = {true, std::string(kHook)};
  config.IPv6.Services = {"https://v6.example.net/ip"};
  UpdaterFixture f(config);
  f.updater.lastIP = "192.0.2.1";  // unchanged: only the IPv6 change is announced
  f.peer.script({answer(200, "192.0.2.1"), answer(200, "2001:db9::1"), foundRecord("r6", "2001:db9::1"),
                 answer(204, "")});
  const Context ctx;

  ASSERT_TRUE(f.updater.updateDNS(ctx));
  ASSERT_TRUE(f.peer.waitForRequests(4));
  f.peer.waitForOtherThreads();

  const auto requests = f.peer.requests();
  EXPECT_EQ(requests[1].url, "https://v6.example.net/ip");
  ASSERT_EQ(requests[3].method, "POST");
  ASSERT_TRUE(requests[3].body);
  const std::string& body = *requests[3].body;
  EXPECT_EQ(body.substr(0, 51), R"({"event":"ipv6_changed","new_ip":"2001:db9::1","tim)");
  EXPECT_EQ(f.log.records().back(), v6(Level::info, "Webhook sent", {{"status", 204}}));
}

// A configured service may carry a password: its records name the service
// without it, as every failed request's URL does.
TEST(IPv6Pass, AServicePasswordIsNeverLogged) {
  Config config = dualStack();
  config.IPv6.Services = {"https://me:pw-SECRET@v6.example.net/ip"};
  UpdaterFixture f(config);
  f.updater.lastIP = "192.0.2.1";
  f.peer.script({answer(200, "192.0.2.1"), answer(200, "::1")});
  const Context ctx;

  ASSERT_TRUE(f.updater.updateDNS(ctx));

  EXPECT_EQ(f.peer.requests().at(1).url, "https://me:pw-SECRET@v6.example.net/ip");
  const std::vector<std::string> records = f.log.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_NE(records[records.size() - 2].find(R"("service":"https://me:***@v6.example.net/ip")"), std::string::npos)
      << records[records.size() - 2];
  for (const std::string& line : records) EXPECT_EQ(line.find("pw-SECRET"), std::string::npos) << line;
}

// Entries without `aaaa` make no IPv6 work at all, whatever the ipv6 group
// says: the pass is the IPv4 pass alone.
TEST(IPv6Pass, NoAAAAEntryNoIPv6Work) {
  Config config = testConfig();
  config.IPv6.Services = {"https://v6.example.net"};
  UpdaterFixture f(config);
  f.peer.script({answer(200, "192.0.2.1"), foundRecord("ra", "192.0.2.1")});
  const Context ctx;

  ASSERT_TRUE(f.updater.updateDNS(ctx));

  EXPECT_EQ(targets(f.peer.requests()), (std::vector<std::string>{sent("GET", kEchoServices[0]),
                                                                  sent("GET", lookupURL(kZone, "home.example.com"))}));
  EXPECT_EQ(f.log.records(), (std::vector<std::string>{currentIP("192.0.2.1"), ipChanged("", "192.0.2.1"),
                                                       upToDate("home.example.com", "192.0.2.1"),
                                                       updated("home.example.com", "192.0.2.1")}));
}

}  // namespace
}  // namespace zarquel
