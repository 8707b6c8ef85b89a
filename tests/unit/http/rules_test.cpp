#include "http/rules.h"

#include <gtest/gtest.h>

namespace zarquel::http {
namespace {

using namespace std::chrono_literals;

TEST(MethodWord, OnlyTheFirstLetterIsCapital) {
  EXPECT_EQ(methodWord("GET"), "Get");
  EXPECT_EQ(methodWord("PATCH"), "Patch");
  EXPECT_EQ(methodWord("POST"), "Post");
  EXPECT_EQ(methodWord("delete"), "Delete");
  EXPECT_EQ(methodWord(""), "");
}

TEST(RedirectStep, SeeOtherTurnsIntoGETAndTemporaryRepeats) {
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
    EXPECT_EQ(step->keepBody, c.keepBody) << c.status << " " << c.method;
  }
}

TEST(AuthorizationForwarded, SameHostOrSubdomainOnly) {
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

TEST(DurationText, ReadsLikeTheLimitWasSet) {
  EXPECT_EQ(durationText(30s), "30s");
  EXPECT_EQ(durationText(250ms), "250ms");
  EXPECT_EQ(durationText(1500ms), "1.5s");
  EXPECT_EQ(durationText(1005ms), "1.005s");
  EXPECT_EQ(durationText(0ms), "0ms");
}

TEST(CausePhrase, LowersTheFirstWordOfEachPhrase) {
  EXPECT_EQ(causePhrase("Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"),
            "failed to connect to 127.0.0.1 port 1 after 0 ms: couldn't connect to server");
  EXPECT_EQ(causePhrase("SSL certificate problem: unable to get local issuer certificate"),
            "SSL certificate problem: unable to get local issuer certificate");
  EXPECT_EQ(causePhrase("OpenSSL SSL_connect: Connection reset by peer in connection to a.test:443 "),
            "OpenSSL SSL_connect: connection reset by peer in connection to a.test:443");
  EXPECT_EQ(causePhrase("Could not resolve host: nohost.test\n"), "could not resolve host: nohost.test");
  EXPECT_EQ(causePhrase("A timeout."), "a timeout");
}

}  // namespace
}  // namespace zarquel::http
