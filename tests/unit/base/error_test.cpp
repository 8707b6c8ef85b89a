/*
 * Checks how an error carries its cause, hides a secret and passes up through ZQ_TRY. Wrapping
 * puts a context before the cause's message and keeps the cause reachable by identity. Hiding
 * gives a new error and leaves the one it was called on unchanged, so hidings can be stacked and
 * later wraps keep them.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace zarquel {
namespace {

Result<int> parsePositive(int v) {
  if (v <= 0) return fail("not positive");
  return v;
}

Result<int> doubled(int v) {
  // On failure the macro returns from doubled at once with its context before the inner message,
  // so the multiplication sees only a parsed value: 3 gives 6, -1 gives "checking input: not
  // positive".
  const int parsed = ZQ_TRY("checking input", parsePositive(v));
  return parsed * 2;
}

TEST(Error, WrapPrefixesTheCauseAndKeepsItReachable) {
  const Error cause("open x: no such file or directory");
  const Error wrapped = Error::wrap("reading config file", cause);
  EXPECT_EQ(wrapped.message(), "reading config file: open x: no such file or directory");
  ASSERT_TRUE(wrapped.cause().has_value());
  EXPECT_EQ(wrapped.cause()->message(), cause.message());
  EXPECT_TRUE(wrapped.is(cause));
  EXPECT_FALSE(cause.is(wrapped));
  EXPECT_FALSE(wrapped.is(Error(cause.message()))) << "identity, not text";
  EXPECT_FALSE(cause.cause().has_value());
}

// A secret is looked for inside the peer's text alone: the program's own
// words stay as written whatever the secret is.
TEST(Error, HidesASecretOnlyInsidePeerText) {
  Text answer("cloudflare API error: [");
  // Only this middle run is the peer's. The brackets around it are the program's, so the secret
  // "[" can match just the one in "a[b]".
  answer.peer("Bearer tok a[b] xtoktoky").own("]");
  const Error cause(answer);
  const Error wrapped = Error::wrap("getting DNS record", cause);
  const struct {
    // Blanks around a secret are dropped before the search, so " tok\t" hides what "tok" does, and
    // a secret of blanks alone hides nothing.
    const char* secret;
    const char* shown;
  } cases[] = {
      {"tok", "getting DNS record: cloudflare API error: [Bearer *** a[b] x******y]"},
      {" tok\t", "getting DNS record: cloudflare API error: [Bearer *** a[b] x******y]"},
      {"e", "getting DNS record: cloudflare API error: [B***ar***r tok a[b] xtoktoky]"},
      {"[", "getting DNS record: cloudflare API error: [Bearer tok a***b] xtoktoky]"},
      {"r", "getting DNS record: cloudflare API error: [Bea***e*** tok a[b] xtoktoky]"},
      {" ", "getting DNS record: cloudflare API error: [Bearer tok a[b] xtoktoky]"},
      {" \t\n ", "getting DNS record: cloudflare API error: [Bearer tok a[b] xtoktoky]"},
      {"", "getting DNS record: cloudflare API error: [Bearer tok a[b] xtoktoky]"},
      {"getting", "getting DNS record: cloudflare API error: [Bearer tok a[b] xtoktoky]"},
  };
  for (const auto& c : cases) {
    const Error hidden = wrapped.hiding(c.secret);
    EXPECT_EQ(hidden.message(), c.shown) << '"' << c.secret << '"';
    // The chain stays whole behind the hidden error, and hides the same.
    ASSERT_TRUE(hidden.cause().has_value());
    EXPECT_TRUE(hidden.is(cause));
    // The wrapping context is the program's own text and is never starred, so cutting it off the
    // expected line leaves the cause's line.
    EXPECT_EQ(hidden.cause()->message(), std::string(c.shown).substr(std::string("getting DNS record: ").size()));
  }
  EXPECT_EQ(wrapped.message(), "getting DNS record: cloudflare API error: [Bearer tok a[b] xtoktoky]")
      << "nothing is hidden until asked";
  // The second call adds to the first: "tok" stays hidden while "a" is hidden too, but not the "a"
  // in "cloudflare".
  EXPECT_EQ(wrapped.hiding("tok").hiding("a").message(),
            "getting DNS record: cloudflare API error: [Be***rer *** ***[b] x******y]");
  EXPECT_EQ(Error::wrap("later", wrapped.hiding("tok")).message(),
            "later: getting DNS record: cloudflare API error: [Bearer *** a[b] x******y]")
      << "a wrapping error hides what its cause hides";
}

TEST(Error, TryPassesValuesOnAndWrapsFailures) {
  EXPECT_EQ(doubled(3).value(), 6);
  const auto failed = doubled(-1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "checking input: not positive");
}

}  // namespace
}  // namespace zarquel
