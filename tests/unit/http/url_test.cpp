#include "http/url.h"

#include <gtest/gtest.h>

#include "http/client.h"

namespace zarquel::http {
namespace {

TEST(RedactURL, HidesOnlyThePassword) {
  const struct {
    const char* url;
    const char* expected;
  } cases[] = {
      {"https://user:secret@hook.test/path?q=1", "https://user:***@hook.test/path?q=1"},
      {"https://user:@hook.test/", "https://user:***@hook.test/"},
      {"https://user@hook.test/", "https://user@hook.test/"},
      {"https://hook.test/a:b@c", "https://hook.test/a:b@c"},
      {"https://hook.test/?u=a:b@c", "https://hook.test/?u=a:b@c"},
      {"https://u:p@ss@hook.test:8443/", "https://u:***@hook.test:8443/"},
      {"//u:p@hook.test/x", "//u:***@hook.test/x"},
      {"HTTP://u:p@hook.test", "HTTP://u:***@hook.test"},
      {"https://u:p@hook.test/\n", "https://u:***@hook.test/\n"},
      {"hook.test/u:p@x", "hook.test/u:p@x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.url), c.expected) << c.url;
}

TEST(ParseURL, RejectsWhatAStrictParserRejects) {
  const struct {
    std::string url;
    const char* error;
  } cases[] = {
      {"https://api.test/zones/z\n1", "invalid control character in URL"},
      {"https://api.test/zones/z\t1", "invalid control character in URL"},
      {std::string("https://api.test/\0x", 18), "invalid control character in URL"},
      {"https://api.test/\x7f", "invalid control character in URL"},
      {"https://api.test/?name=a\r\nb", "invalid control character in URL"},
      {"https://api.test/zones/%zz/records", "invalid URL escape \"%zz\""},
      {"https://api.test/zones/%4", "invalid URL escape \"%4\""},
      {"https://api.test/zones/%", "invalid URL escape \"%\""},
      {"https://api.test/#%g1", "invalid URL escape \"%g1\""},
      {"https://us%er:pw@api.test/", "invalid URL escape \"%er\""},
      {"https://api.test:abc/", "invalid port \":abc\" after host"},
      {"https://api.test:-1/", "invalid port \":-1\" after host"},
      {"https://[::1]x/", "invalid port \"x\" after host"},
      {"https://[::1/", "missing ']' in host"},
      {"https://api test/", "invalid character \" \" in host name"},
      {"https://api{x}.test/", "invalid character \"{\" in host name"},
      {":8080/x", "missing protocol scheme"},
      {"127.0.0.1:8080/x", "first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseURL(c.url);
    ASSERT_FALSE(parsed) << quote(c.url);
    EXPECT_EQ(parsed.error().message(), c.error) << quote(c.url);
  }
}

TEST(ParseURL, AcceptsAndSplits) {
  const auto parts = parseURL("HTTPS://u:p@[2001:db8::1]:8443/a%20b/c?name=x%zz&y#frag");
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_EQ(parts->scheme, "HTTPS");
  EXPECT_TRUE(parts->hasAuthority);
  EXPECT_EQ(parts->userinfo, "u:p");
  EXPECT_EQ(parts->host, "[2001:db8::1]");
  EXPECT_EQ(parts->port, "8443");
  EXPECT_EQ(parts->path, "/a%20b/c");
  EXPECT_EQ(parts->query, "name=x%zz&y") << "a query's escapes are the server's affair";
  EXPECT_EQ(parts->fragment, "frag");

  for (const char* url : {"example.com/x", "http:///x", "https://api.test:/", "https://api.test", "mailto:a@b",
                          "https://h\xc3\xa4user.test/\xc3\xa4 b", "/relative?x", "../up", "#only", ""}) {
    EXPECT_TRUE(parseURL(url)) << quote(url);
  }
  EXPECT_EQ(parseURL("example.com/x")->scheme, "");
  EXPECT_EQ(parseURL("http:///x")->host, "");
}

TEST(Quote, EscapesLikeAProgrammingLanguageString) {
  EXPECT_EQ(quote("https://a.test/x"), "\"https://a.test/x\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("\n\r\t\x01\x7f"), "\"\\n\\r\\t\\x01\\x7f\"");
  EXPECT_EQ(quote("h\xc3\xa4"), "\"h\xc3\xa4\"") << "valid UTF-8 is kept";
  EXPECT_EQ(quote("\xff\xc3"), "\"\\xff\\xc3\"");
  EXPECT_EQ(quote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"") << "a surrogate is not valid UTF-8";
}

TEST(EscapeForWire, EscapesWhatCannotStandRawInARequestTarget) {
  const struct {
    const char* url;
    const char* wire;
  } cases[] = {
      {"https://h\xc3\xa4.test/a b?n=\xc3\xa4 x#f g", "https://h\xc3\xa4.test/a%20b?n=%C3%A4%20x#f%20g"},
      {"https://a.test/z\"q\\b", "https://a.test/z%22q%5Cb"},
      {"https://a.test/\x01\x7f", "https://a.test/%01%7F"},
      {"https://a.test/a<b>{c}|^`", "https://a.test/a%3Cb%3E%7Bc%7D%7C%5E%60"},
      {"https://a.test/dns_records/r^1{x}?q=<|>#`}", "https://a.test/dns_records/r%5E1%7Bx%7D?q=%3C%7C%3E#%60%7D"},
      // Escapes, dot segments and other punctuation go out as written.
      {"https://a.test/%41?x=%zz", "https://a.test/%41?x=%zz"},
      {"https://a.test/zones/z/../other/dns_records/..", "https://a.test/zones/z/../other/dns_records/.."},
      {"https://a.test/./!$&'()*+,;=:@[]~-_", "https://a.test/./!$&'()*+,;=:@[]~-_"},
      {"https://a.test", "https://a.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeForWire(c.url), c.wire) << quote(c.url);
}

// The forms a message shows of a URL keep each peer byte's place: a secret
// is found in the bytes a peer sent as they are, never in the program's own
// words nor in an escape written for a peer's byte.
TEST(URLText, PeerBytesKeepTheirPlaceThroughEscapingQuotingAndRedaction) {
  Text url("https://u:pw@api.test/zones/z/dns_records/");
  url.peer("r 1\"r\xc3\xa9\x01");
  EXPECT_EQ(quote(redactURL(escapeForWire(url))).shown({"r"}),
            "\"https://u:***@api.test/zones/z/dns_records/***%201%22***%C3%A9%01\"");
  EXPECT_EQ(quote(url).shown({"r"}), "\"https://u:pw@api.test/zones/z/dns_records/*** 1\\\"***\xc3\xa9\\x01\"");
  EXPECT_EQ(quote(redactURL(escapeForWire(url))).str(), quote(redactURL(escapeForWire(url.str()))));
  EXPECT_EQ(parseURL(Text("https://api.test/").peer("%zz")).error().hiding("z").message(),
            "invalid URL escape \"%******\"");
  EXPECT_EQ(parseURL(Text("https://api.test/%zz")).error().hiding("z").message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(endpointOf(Text::fromPeer("ftp://x.test/")).error().hiding("f").message(),
            "unsupported protocol scheme \"***tp\"");
}

// A token with bytes the program escapes is found in the bytes the peer
// sent, before the URL is escaped for the wire or quoted.
TEST(URLText, ATokenIsHiddenBeforeItsBytesAreEscaped) {
  const Text patch = Text("https://api.test/zones/z/dns_records/").peer("tok SECRET\"\\\t\xc3\xa9<>{}|^`1");
  const std::vector<std::string> token = {"tok SECRET\"\\\t\xc3\xa9<>{}|^`1"};
  EXPECT_EQ(quote(redactURL(escapeForWire(patch))).shown(token), "\"https://api.test/zones/z/dns_records/***\"");
  EXPECT_EQ(quote(patch).shown(token), "\"https://api.test/zones/z/dns_records/***\"");
  const Text user = Text::fromPeer("https://tok\"SECRET\"1@api.test/r");
  EXPECT_EQ(quote(redactURL(escapeForWire(user))).shown({"tok\"SECRET\"1"}), "\"https://***@api.test/r\"");
  // A Location that carries the token percent-encoded, in either case.
  EXPECT_EQ(quote(escapeForWire(Text("https://api.test").peer("/r/%74%6F%6b?t=%74ok"))).shown({"tok"}),
            "\"https://api.test/r/***?t=***\"");
}

// libcurl's words are the program's own; the host or port a peer chose is
// the peer's wherever they name it.
TEST(NamingURL, OnlyWhatAPeerChoseOfTheURLIsThePeers) {
  const struct {
    const char* words;
    Text url;
    const char* secret;
    const char* shown;
  } cases[] = {
      {"SSL: certificate subject name 'x.test' does not match target host name 'api.test'",
       Text("https://api.test/x"), "a",
       "SSL: certificate subject name 'x.test' does not match target host name 'api.test'"},
      {"SSL: no alternative certificate subject name matches target host name 'a.evil.test'",
       Text::fromPeer("https://a.evil.test/x"), "a",
       "SSL: no alternative certificate subject name matches target host name '***.evil.test'"},
      {"Could not resolve host: Abcdef0123456789.example.test",
       Text::fromPeer("https://Abcdef0123456789.example.test/"), "Abcdef0123456789",
       "Could not resolve host: ***.example.test"},
      {"Failed to connect to evil.test port 8443 after 8443 ms: Couldn't connect to server",
       Text::fromPeer("https://evil.test:8443/"), "8443",
       "Failed to connect to evil.test port *** after *** ms: Couldn't connect to server"},
      {"Failed to connect to ::1 port 1 after 0 ms: Couldn't connect to server", Text::fromPeer("https://[::1]:1/"),
       "1", "Failed to connect to ::*** port *** after 0 ms: Couldn't connect to server"},
      {"in connection to xa.test:443", Text::fromPeer("https://a.test/"), "a", "in connection to xa.test:443"},
      {"Could not resolve host: api.test", Text("https://api.test").peer("/moved?a"), "a",
       "Could not resolve host: api.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(namingURL(c.words, c.url).shown({c.secret}), c.shown) << c.words;
}

TEST(EndpointOf, OnlyHTTPAndHTTPSWithAHostAndAPortInRange) {
  const struct {
    const char* url;
    const char* scheme;  // nullptr: fails with `error`
    const char* host;
    std::uint16_t port;
    const char* error;
  } cases[] = {
      {"HTTPS://Api.test/x", "https", "Api.test", 443, nullptr},
      {"http://a.test", "http", "a.test", 80, nullptr},
      {"https://a.test:/", "https", "a.test", 443, nullptr},
      {"https://[::1]:8443/", "https", "[::1]", 8443, nullptr},
      {"https://a.test:65535/", "https", "a.test", 65535, nullptr},
      {"https://a.test:65536/", nullptr, nullptr, 0, "invalid port 65536"},
      {"https://a.test:99999999999999999999/", nullptr, nullptr, 0, "invalid port 99999999999999999999"},
      {"https://a.test:0/", nullptr, nullptr, 0, "invalid port 0"},
      {"ftp://a.test/", nullptr, nullptr, 0, "unsupported protocol scheme \"ftp\""},
      {"a.test/x", nullptr, nullptr, 0, "unsupported protocol scheme \"\""},
      {"https:///x", nullptr, nullptr, 0, "no host in request URL"},
  };
  for (const auto& c : cases) {
    const auto e = endpointOf(c.url);
    if (c.scheme == nullptr) {
      ASSERT_FALSE(e) << c.url;
      EXPECT_EQ(e.error().message(), c.error) << c.url;
      continue;
    }
    ASSERT_TRUE(e) << c.url << ": " << e.error().message();
    EXPECT_EQ(e->scheme, c.scheme) << c.url;
    EXPECT_EQ(e->host, c.host) << c.url;
    EXPECT_EQ(e->port, c.port) << c.url;
  }
}

TEST(NewRequest, ReportsTheRedactedURLInTheParseError) {
  const auto bad = newRequest("POST", "https://user:secret@hook.test/\x01");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse \"https://user:***@hook.test/\\x01\": invalid control character in URL");

  const auto escape = newRequest("GET", "https://api.test/client/v4/zones/%zz/dns_records?type=A&name=a%zz");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().message(),
            "parse \"https://api.test/client/v4/zones/%zz/dns_records?type=A&name=a%zz\": invalid URL escape \"%zz\"");

  EXPECT_EQ(newRequest("GE T", "https://a.test/").error().message(), "invalid method \"GE T\"");
}

TEST(NewRequest, AcceptsURLsThatFailOnlyWhenSent) {
  const Context ctx;
  const auto request = newRequest("PATCH", "example.com/x", ctx);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "PATCH");
  EXPECT_EQ(request->url.str(), "example.com/x");
  EXPECT_EQ(request->ctx, &ctx);
  EXPECT_FALSE(request->body);
  EXPECT_TRUE(newRequest("GET", "http:///x"));
  EXPECT_TRUE(newRequest("POST", "https://hook.test:65536/")) << "a port out of range fails when sent";
  EXPECT_TRUE(newRequest("GET", "https://api.test/?name=a%zz")) << "the query is not checked for escapes";
  EXPECT_EQ(newRequest("", "https://a.test/")->method, "GET");
}

}  // namespace
}  // namespace zarquel::http
