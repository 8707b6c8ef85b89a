/*
 * Checks the small wording rules behind the HTTP error messages: how a method, a time limit and a
 * library's failure text are written. Inputs and expected outputs are given as plain strings, with
 * Text used where program words and peer bytes must be told apart.
 */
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

TEST(DurationText, ReadsLikeTheLimitWasSet) {
  // Whole seconds are written in s and anything under a second in ms. In between, trailing zeros
  // go but inner ones stay: 1500ms is "1.5s" and 1005ms is "1.005s".
  EXPECT_EQ(durationText(30s), "30s");
  EXPECT_EQ(durationText(250ms), "250ms");
  EXPECT_EQ(durationText(1500ms), "1.5s");
  EXPECT_EQ(durationText(1005ms), "1.005s");
  EXPECT_EQ(durationText(0ms), "0ms");
}

TEST(CausePhrase, LowersTheFirstWordOfEachPhrase) {
  // A phrase starts at the beginning and after a colon with a space. Words such as "SSL" and
  // "OpenSSL" keep their capitals, and a closing full stop or white space is dropped.
  EXPECT_EQ(causePhrase("Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"),
            "failed to connect to 127.0.0.1 port 1 after 0 ms: couldn't connect to server");
  EXPECT_EQ(causePhrase("SSL certificate problem: unable to get local issuer certificate"),
            "SSL certificate problem: unable to get local issuer certificate");
  EXPECT_EQ(causePhrase("OpenSSL SSL_connect: Connection reset by peer in connection to a.test:443 "),
            "OpenSSL SSL_connect: connection reset by peer in connection to a.test:443");
  EXPECT_EQ(causePhrase("Could not resolve host: nohost.test\n"), "could not resolve host: nohost.test");
  EXPECT_EQ(causePhrase("A timeout."), "a timeout");
  // A peer's bytes stay as they came: only the program's words change.
  EXPECT_EQ(causePhrase(Text("Could not resolve host: ").peer("Abc.test")).str(), "could not resolve host: Abc.test");
  // Trimming takes the program's ".\n" but stops at the peer's bytes, so their own full stop and
  // space remain.
  EXPECT_EQ(causePhrase(Text("Bad name: ").peer("x. ").own(".\n")).str(), "bad name: x. ");
  EXPECT_EQ(causePhrase(Text("Name ").peer("A").own(": Failed")).shown({"A"}), "name ***: failed");
}

}  // namespace
}  // namespace zarquel::http
