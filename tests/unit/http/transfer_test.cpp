/*
 * Checks what is decided about a single request before it is sent, and how its answer's headers
 * are read. choicesFor turns a hop and the time left into settings, and joinedHeader folds
 * repeated header lines into one value. The last test calls runHop itself with text that libcurl
 * refuses, so it ends with a failure and without a connection.
 */
#include "http/transfer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zarquel::http {
namespace {

using namespace std::chrono_literals;

// Of these rows, resendable is true just for a GET over https without a body; plain http, a body
// or another method rules it out. Gzip is asked for unless the caller set Accept-Encoding, in
// whatever case the name is written.
TEST(HopChoices, ByRequestKind) {
  const std::string body = "{}";
  const struct {
    const char* name;
    Hop hop;
    bool resendable;
    bool askGzip;
  } cases[] = {
      {"a body-less GET over https", {"GET", "https://a.test/", {}, nullptr}, true, true},
      {"a GET over plain http", {"GET", "http://a.test/", {}, nullptr}, false, true},
      {"a GET with a body", {"GET", "https://a.test/", {}, &body}, false, true},
      {"a HEAD", {"HEAD", "https://a.test/", {}, nullptr}, false, true},
      {"a PATCH", {"PATCH", "https://a.test/", {}, &body}, false, true},
      {"a POST", {"POST", "https://a.test/", {}, &body}, false, true},
      {"a body-less POST", {"POST", "https://a.test/", {}, nullptr}, false, true},
      {"a DELETE", {"DELETE", "https://a.test/", {}, nullptr}, false, true},
      {"a GET asking for its own encoding", {"GET", "https://a.test/", {{"accept-encoding", "br"}}, nullptr}, true,
       false},
  };
  for (const auto& c : cases) {
    const HopChoices choices = choicesFor(c.hop, 30s);
    EXPECT_EQ(choices.resendable, c.resendable) << c.name;
    EXPECT_EQ(choices.askGzip, c.askGzip) << c.name;
  }
}

// The expected values fit the smaller of 10 s and the time left plus 1 s: 30 s and 10 s left both
// give 10 s, 3 s gives 4 s, and 0 gives 1 s.
TEST(HopChoices, ConnectionSetUpIsLimitedInsideTheCallsTime) {
  const Hop get{"GET", "https://a.test/", {}, nullptr};
  EXPECT_EQ(choicesFor(get, 30s).connectLimit, 10s);
  EXPECT_EQ(choicesFor(get, 10s).connectLimit, 10s);
  // With less left, the call's own deadline comes first and names the
  // failure.
  EXPECT_EQ(choicesFor(get, 3s).connectLimit, 4s);
  EXPECT_EQ(choicesFor(get, 0ms).connectLimit, 1s);
}

// A missing header and an empty one are different answers: nullopt for the first, an empty string
// for the second. Lines are joined with a comma and a blank, and a line that is itself a list is
// kept as it is.
TEST(JoinedHeader, EveryLineOfTheNameInOrder) {
  const struct {
    const char* name;
    std::vector<Header> headers;
    std::optional<std::string> joined;
  } cases[] = {
      {"none", {{"Content-Type", "text/plain"}}, std::nullopt},
      {"one line", {{"Content-Encoding", "gzip"}}, "gzip"},
      {"two lines, any case",
       {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}, {"content-encoding", "gzip"}},
       "gzip, gzip"},
      {"a line of its own list", {{"Content-Encoding", "gzip, br"}, {"Content-Encoding", "identity"}},
       "gzip, br, identity"},
      {"an empty line", {{"Content-Encoding", ""}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(joinedHeader(c.headers, "Content-Encoding"), c.joined) << c.name;
}

// Both texts are built around 8,000,001 characters, just over the limit. The failure must name the
// option that was refused.
TEST(RunHop, AnOptionTheLibraryRefusesFailsTheRequestBeforeAnyConnection) {
  // libcurl takes no text option longer than 8,000,000 bytes.
  const struct {
    const char* name;
    Hop hop;
    std::string option;
  } cases[] = {
      {"a URL too long", {"GET", "http://127.0.0.1:9/" + std::string(8'000'001, 'a'), {}, nullptr}, "URL"},
      {"a method word too long", {std::string(8'000'001, 'M'), "http://127.0.0.1:9/", {}, nullptr}, "CUSTOMREQUEST"},
  };
  const Context ctx;
  for (const auto& c : cases) {
    const HopResult result = runHop(c.hop, "", BodyHandling::read, 1024, ctx, Clock::now() + 5s);
    ASSERT_TRUE(result.failure.has_value()) << c.name;
    const std::string prefix = "cannot set libcurl option " + c.option + ": ";
    EXPECT_TRUE(result.failure->message().starts_with(prefix)) << c.name << ": " << result.failure->message();
    // Something must follow the prefix, so the message also carries a reason.
    EXPECT_GT(result.failure->message().size(), prefix.size()) << c.name;
    // No answer was received, so the status stays 0.
    EXPECT_EQ(result.status, 0) << c.name;
  }
}

}  // namespace
}  // namespace zarquel::http
