/*
 * Checks how a redirect answer becomes the next request. The first tests take the parts one at a
 * time: the method and body by status, then whether Authorization may go along, by host and then
 * by scheme and port. The later ones run followRedirect on a whole hop and resolveLocation on a
 * base URL, where the question is also which parts of the result count as the peer's text and get
 * their secrets hidden.
 */
#include "http/redirect.h"
#include "http/transfer.h"

#include <gtest/gtest.h>

namespace zarquel::http {
namespace {

TEST(RedirectStep, SeeOtherTurnsIntoGETAndTemporaryRepeats) {
  // 301, 302 and 303 turn the request into a GET without a body, except that HEAD stays HEAD. 307
  // and 308 repeat the method and keep the body. The remaining statuses are not followed, even
  // 300, 304 and 305, which also begin with a 3.
  const struct {
    long status;
    const char* method;
    const char* next;  // nullptr: not followed
    bool keepBody;
  } cases[] = {
      {301, "POST", "GET", false},  {302, "POST", "GET", false},   {303, "POST", "GET", false},
      {303, "PATCH", "GET", false}, {301, "PUT", "GET", false},    {302, "DELETE", "GET", false},
      {301, "GET", "GET", false},   {303, "HEAD", "HEAD", false},  {307, "POST", "POST", true},
      {308, "PATCH", "PATCH", true}, {307, "GET", "GET", true},    {300, "GET", nullptr, false},
      {304, "GET", nullptr, false}, {305, "GET", nullptr, false},  {200, "POST", nullptr, false},
  };
  for (const auto& c : cases) {
    const auto step = redirectStep(c.status, c.method);
    if (c.next == nullptr) {
      EXPECT_FALSE(step) << c.status << " " << c.method;
      continue;
    }
    ASSERT_TRUE(step) << c.status << " " << c.method;
    EXPECT_EQ(step->method, c.next) << c.status << " " << c.method;
    // keepBody follows the status alone: it is true for a 307 after a GET, whether or not there is
    // a body to keep.
    EXPECT_EQ(step->keepBody, c.keepBody) << c.status << " " << c.method;
  }
}

TEST(AuthorizationForwarded, SameHostOrSubdomainOnly) {
  // A subdomain must be set off by a dot, so "evilapi.example.com" does not pass although it ends
  // in the first host's name. Moving up to the parent or across to a sibling does not pass either.
  // IP addresses have no subdomains: "10.0.0.0.1" ends in ".0.0.0.1" and is still refused.
  const struct {
    const char* first;
    const char* target;
    bool forwarded;
  } cases[] = {
      {"api.example.com", "api.example.com", true},
      {"api.example.com", "API.Example.com", true},
      {"api.example.com", "eu.api.example.com", true},
      {"api.example.com", "example.com", false},
      {"api.example.com", "other.example.com", false},
      {"api.example.com", "evilapi.example.com", false},
      {"api.example.com", "api.example.com.evil.test", false},
      {"example.com", "a.b.example.com", true},
      {"10.0.0.1", "10.0.0.1", true},
      {"0.0.0.1", "10.0.0.0.1", false},
      {"[::1]", "[::1]", true},
      {"[::1]", "x.[::1]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authorizationForwarded(c.first, c.target), c.forwarded) << c.first << " -> " << c.target;
  }
}

TEST(AuthorizationFollows, OnlyWhileSchemeAndPortStayTheFirstRequests) {
  const Endpoint first{"https", "api.cloudflare.com", 443};
  // The refused cases change one thing at a time where they can: the scheme with the port kept at
  // 443, the port with https kept, and the host moved up to its parent.
  const struct {
    Endpoint next;
    bool follows;
  } cases[] = {
      {{"https", "api.cloudflare.com", 443}, true},
      {{"https", "eu.api.cloudflare.com", 443}, true},
      {{"http", "api.cloudflare.com", 80}, false},
      {{"http", "api.cloudflare.com", 443}, false},
      {{"https", "api.cloudflare.com", 8443}, false},
      {{"https", "cloudflare.com", 443}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authorizationFollows(first, c.next), c.follows)
        << c.next.scheme << "://" << c.next.host << ":" << c.next.port;
  }
}

// Which of the caller's headers go on, by redirect kind: all of them, also
// after a 303 turned the request into a GET; Authorization by its rule.
TEST(FollowRedirect, CallersHeadersTravelOnEveryHop) {
  const std::string body = "{}";
  // Authorization comes first here, and the expected lists below depend on that order.
  const std::vector<Header> caller = {
      {"Authorization", "Bearer T"}, {"Content-Type", "application/json"}, {"X-Kept", "yes"}};
  const Hop current{"POST", Text("https://api.example.test/a"), caller, &body};
  // The URL names no port, so the endpoint carries the https default, 443. With another number the
  // relative redirects would look like a change of port and lose Authorization.
  const Endpoint first{"https", "api.example.test", 443};
  // The relative locations keep the origin, so Authorization stays. The last three change the
  // scheme, the port and the host in turn, and each loses it, whatever happens to the body.
  const struct {
    long status;
    const char* location;
    const char* method;
    bool body;
    bool authorization;
  } cases[] = {
      {301, "/b", "GET", false, true},
      {302, "/b", "GET", false, true},
      {303, "/b", "GET", false, true},
      {307, "/b", "POST", true, true},
      {308, "/b", "POST", true, true},
      {303, "http://api.example.test/b", "GET", false, false},
      {307, "https://api.example.test:8443/b", "POST", true, false},
      {308, "https://other.test/b", "POST", true, false},
  };
  for (const auto& c : cases) {
    HopResult answer;
    answer.status = c.status;
    answer.headers = {{"Location", c.location}};
    // followRedirect requires this flag; the test checks the body through the next hop instead.
    bool bodyDropped = false;
    const auto next = followRedirect(current, answer, caller, first, bodyDropped);
    ASSERT_TRUE(next) << c.status << " " << c.location;
    EXPECT_EQ(next->method, c.method) << c.status << " " << c.location;
    EXPECT_EQ(next->body != nullptr, c.body) << c.status << " " << c.location;
    // Names are compared as a list, so a header that is lost, doubled or moved shows up.
    std::vector<std::string> names;
    for (const Header& h : next->headers) names.push_back(h.name);
    std::vector<std::string> expected = {"Content-Type", "X-Kept"};
    if (c.authorization) expected.insert(expected.begin(), "Authorization");
    EXPECT_EQ(names, expected) << c.status << " " << c.location;
  }
}

// What a Location decides of the next URL is the peer's text, where a
// secret is hidden when a message shows the URL; the origin a relative
// Location keeps is the program's.
TEST(ResolveLocation, WhatTheLocationDecidesIsPeerText) {
  // The secret "a" also occurs in this URL, in the host, in "name" and as the query's value. Those
  // letters are the program's own and must stay readable.
  const Text base("https://api.example.test/v4/zones?name=a");
  // The further a Location reaches, the more of the URL becomes peer text. "#a" keeps the base's
  // "name=a" in view and hides only the fragment, while "//a.test/x" replaces the host, so the
  // host is masked as well.
  const struct {
    const char* location;
    const char* url;
    const char* shown;  // with the secret "a" hidden
  } cases[] = {
      {"/moved?t=a", "https://api.example.test/moved?t=a", "https://api.example.test/moved?t=***"},
      {"next?a", "https://api.example.test/v4/next?a", "https://api.example.test/v4/next?***"},
      {"#a", "https://api.example.test/v4/zones?name=a#a", "https://api.example.test/v4/zones?name=a#***"},
      {"//a.test/x", "https://a.test/x", "https://***.test/x"},
      {"https://a.test/x", "https://a.test/x", "https://***.test/x"},
  };
  for (const auto& c : cases) {
    const auto url = resolveLocation(base, c.location);
    ASSERT_TRUE(url) << c.location << ": " << url.error().message();
    // The URL itself stays complete; hiding applies only to the text made for a message.
    EXPECT_EQ(url->str(), c.url) << c.location;
    EXPECT_EQ(url->shown({"a"}), c.shown) << c.location;
  }
  const auto bad = resolveLocation(base, "/%zza");
  ASSERT_FALSE(bad);
  // The quoted Location is peer text inside the error too, so its "a" is masked while the letters
  // of "failed" and "Location" are not.
  EXPECT_EQ(bad.error().hiding("a").message(),
            R"(failed to parse Location header "/%zz***": invalid URL escape "%zz")");
}

}  // namespace
}  // namespace zarquel::http

namespace zarquel::http {
namespace {

// A request that must reach its host over IPv6 keeps to it on every hop,
// whichever way the redirect turns the method.
TEST(FollowRedirect, KeepsTheAddressFamily) {
  // The last field limits the hop to IPv6.
  const Hop current{"GET", Text("https://v6.example.test/"), {}, nullptr, Addresses::ipv6Only};
  const Endpoint first{"https", "v6.example.test", 443};
  for (const long status : {301L, 302L, 303L, 307L, 308L}) {
    HopResult answer;
    answer.status = status;
    // Another host on purpose: the limit belongs to the request, not to the host it was first sent
    // to.
    answer.headers = {{"Location", "https://elsewhere.test/ip"}};
    bool bodyDropped = false;
    const auto next = followRedirect(current, answer, {}, first, bodyDropped);
    ASSERT_TRUE(next) << status;
    EXPECT_EQ(next->addresses, Addresses::ipv6Only) << status;
  }
}

}  // namespace
}  // namespace zarquel::http
