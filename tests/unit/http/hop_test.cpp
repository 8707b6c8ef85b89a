/*
 * Checks the decisions taken around a single hop: whether it may be sent again, whether to ask for
 * gzip, how long connecting may take, whether TLS is needed, and whether the answer has to be
 * gunzipped. The tests build Hop values or header lists by hand, pass them to the deciding
 * function and compare the result with a table.
 */
#include "http/hop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarquel::http {
namespace {

using namespace std::chrono_literals;

TEST(HopChoices, ByRequestKind) {
  // The hops point at this string rather than hold a copy, so it has to outlive the table. A hop
  // without a body carries nullptr.
  const std::string body = "{}";
  // Only a body-less GET over https counts as resendable here; a body, another method or plain
  // http each rule it out. An accept-encoding header already on the hop turns askGzip off, since
  // the answer's encoding is then the caller's business.
  const struct {
    const char* name;
    Hop hop;
    bool resendable;
    bool askGzip;
  } cases[] = {
      {"a body-less GET over https", {"GET", Text("https://a.test/"), {}, nullptr}, true, true},
      {"a GET over plain http", {"GET", Text("http://a.test/"), {}, nullptr}, false, true},
      {"a GET with a body", {"GET", Text("https://a.test/"), {}, &body}, false, true},
      {"a HEAD", {"HEAD", Text("https://a.test/"), {}, nullptr}, false, true},
      {"a PATCH", {"PATCH", Text("https://a.test/"), {}, &body}, false, true},
      {"a POST", {"POST", Text("https://a.test/"), {}, &body}, false, true},
      {"a body-less POST", {"POST", Text("https://a.test/"), {}, nullptr}, false, true},
      {"a DELETE", {"DELETE", Text("https://a.test/"), {}, nullptr}, false, true},
      {"a GET asking for its own encoding", {"GET", Text("https://a.test/"), {{"accept-encoding", "br"}}, nullptr},
       true, false},
  };
  for (const auto& c : cases) {
    const HopChoices choices = choicesFor(c.hop, 30s);
    EXPECT_EQ(choices.resendable, c.resendable) << c.name;
    EXPECT_EQ(choices.askGzip, c.askGzip) << c.name;
  }
}

TEST(HopChoices, ConnectionSetUpIsLimitedInsideTheCallsTime) {
  const Hop get{"GET", Text("https://a.test/"), {}, nullptr};
  // The four results fit the time left plus one second, capped at ten: 30s and 10s both give 10s,
  // 3s gives 4s, and 0ms gives 1s.
  EXPECT_EQ(choicesFor(get, 30s).connectLimit, 10s);
  EXPECT_EQ(choicesFor(get, 10s).connectLimit, 10s);
  // With less left, the call's own deadline comes first and names the
  // failure.
  EXPECT_EQ(choicesFor(get, 3s).connectLimit, 4s);
  EXPECT_EQ(choicesFor(get, 0ms).connectLimit, 1s);
}

TEST(UsesTls, ByTargetAndProxy) {
  // An https target or an https proxy is enough to need TLS, and the scheme is matched in any
  // letter case.
  const struct {
    const char* url;
    const char* proxy;
    bool tls;
  } cases[] = {
      {"https://a.test/", "", true},
      {"http://a.test/", "", false},
      {"HTTP://a.test/", "", false},
      {"http://a.test/", "http://proxy.test:3128", false},
      {"http://a.test/", "https://proxy.test:3128", true},
      {"http://a.test/", "HTTPS://proxy.test", true},
      {"https://a.test/", "http://proxy.test:3128", true},
      // Not read here: the transfer fails on it, with a trust store at hand.
      {"a.test/no-scheme", "", true},
  };
  for (const auto& c : cases) {
    const Hop hop{"GET", Text(c.url), {}, nullptr};
    EXPECT_EQ(usesTls(hop, c.proxy), c.tls) << c.url << " through " << c.proxy;
  }
}

TEST(GzipEncoded, TheFirstContentEncodingLineDecides) {
  // Later lines are not consulted, even when the first is empty or names another coding. A single
  // line listing "gzip, gzip" does not count as gzip either.
  const struct {
    const char* name;
    std::vector<Header> headers;
    bool decoded;
  } cases[] = {
      {"none", {{"Content-Type", "text/plain"}}, false},
      {"one line", {{"Content-Encoding", "gzip"}}, true},
      {"two lines, any case",
       {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}, {"content-encoding", "GZIP"}},
       true},
      {"gzip first, then another", {{"Content-Encoding", "gzip"}, {"Content-Encoding", "br"}}, true},
      {"another first, then gzip", {{"Content-Encoding", "identity"}, {"Content-Encoding", "gzip"}}, false},
      {"one line listing two", {{"Content-Encoding", "gzip, gzip"}}, false},
      {"an empty first line", {{"Content-Encoding", ""}, {"Content-Encoding", "gzip"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(gzipEncoded(c.headers), c.decoded) << c.name;
}

}  // namespace
}  // namespace zarquel::http
