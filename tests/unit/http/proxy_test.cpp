/*
 * Checks which proxy, if any, a request goes through, given the proxy settings and the request's
 * scheme, host and port. A table of NO_PROXY values and targets runs through chooseProxy, where an
 * empty result means a direct connection. Separate tests cover the choice of variable by scheme
 * and the default scheme of a proxy address. The last group sets real environment variables and
 * reads them back through proxyEnvFromEnvironment, so its fixture clears them around each test.
 */
#include "http/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

namespace zarquel::http {
namespace {

// One row of the table. The members are plain pointers, so rows must be built from string literals
// or other text that outlives the test run.
struct ProxyCase {
  const char* noProxy;
  const char* scheme;
  const char* host;
  std::uint16_t port;
  const char* expected;  // "" = direct
};

// GoogleTest finds this by argument-dependent lookup and uses it wherever it shows a case; without
// it a failure would print the struct as raw bytes.
void PrintTo(const ProxyCase& c, std::ostream* out) {
  *out << "NO_PROXY=\"" << c.noProxy << "\" " << c.scheme << "://" << c.host << ":" << c.port;
}

constexpr const char* kProxy = "http://proxy.test:3128";

// The table's suite is registered as Cases/ProxyChoice, so the plain tests named ProxyChoice
// further down form a suite of their own and need no fixture.
class ProxyChoice : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyChoice, Table) {
  const ProxyCase& c = GetParam();
  // Both schemes get the same proxy, so a row depends on NO_PROXY and the loopback rule alone, not
  // on which variable was read.
  const ProxyEnv env{kProxy, kProxy, c.noProxy};
  EXPECT_EQ(chooseProxy(env, c.scheme, c.host, c.port), c.expected) << testing::PrintToString(c);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyChoice,
    testing::Values(
        // No exceptions: every non-loopback host goes through the proxy.
        ProxyCase{"", "https", "api.example.com", 443, kProxy},
        ProxyCase{"", "http", "hook.example.com", 80, kProxy},
        // Loopback is always direct, whatever NO_PROXY says.
        ProxyCase{"", "https", "localhost", 443, ""},
        ProxyCase{"", "https", "LOCALHOST", 443, ""},
        ProxyCase{"", "https", "127.0.0.1", 8443, ""},
        ProxyCase{"", "https", "127.200.3.4", 443, ""},
        ProxyCase{"", "https", "[::1]", 443, ""},
        ProxyCase{"", "https", "::1", 443, ""},
        ProxyCase{"", "https", "[::ffff:127.0.0.1]", 443, ""},
        ProxyCase{"", "https", "128.0.0.1", 443, kProxy},
        ProxyCase{"", "https", "localhost.example.com", 443, kProxy},
        // "*" bypasses everything.
        ProxyCase{"*", "https", "api.example.com", 443, ""},
        ProxyCase{" * ", "https", "api.example.com", 443, ""},
        // A plain name matches itself and its subdomains, in any case,
        // never a mere suffix; ".name" and "*.name" the subdomains only.
        ProxyCase{"example.com", "https", "example.com", 443, ""},
        ProxyCase{"example.com", "https", "api.example.com", 443, ""},
        ProxyCase{"example.com", "https", "API.Example.COM", 443, ""},
        ProxyCase{"EXAMPLE.com", "https", "api.example.com", 443, ""},
        ProxyCase{"example.com.", "https", "example.com", 443, ""},
        ProxyCase{".example.com", "https", "example.com", 443, kProxy},
        ProxyCase{".example.com", "https", "a.b.example.com", 443, ""},
        ProxyCase{"*.example.com", "https", "a.example.com", 443, ""},
        ProxyCase{"*.example.com", "https", "example.com", 443, kProxy},
        ProxyCase{".example.com:8443", "https", "example.com", 8443, kProxy},
        ProxyCase{".example.com:8443", "https", "a.example.com", 8443, ""},
        ProxyCase{"example.com", "https", "badexample.com", 443, kProxy},
        ProxyCase{"example.com", "https", "example.com.evil.test", 443, kProxy},
        ProxyCase{"api.example.com", "https", "example.com", 443, kProxy},
        // A comma list, with blanks and empty entries.
        ProxyCase{"other.test, ,example.com", "https", "api.example.com", 443, ""},
        ProxyCase{"other.test,,", "https", "api.example.com", 443, kProxy},
        // An optional port limits the entry to that port.
        ProxyCase{"example.com:8443", "https", "example.com", 8443, ""},
        ProxyCase{"example.com:8443", "https", "example.com", 443, kProxy},
        ProxyCase{"example.com:443", "https", "example.com", 443, ""},
        // IP addresses and CIDR ranges match address hosts only.
        ProxyCase{"10.1.2.3", "https", "10.1.2.3", 443, ""},
        ProxyCase{"10.1.2.3", "https", "10.1.2.4", 443, kProxy},
        ProxyCase{"10.1.2.3:8080", "http", "10.1.2.3", 8080, ""},
        ProxyCase{"10.1.2.3:8080", "http", "10.1.2.3", 80, kProxy},
        ProxyCase{"10.0.0.0/8", "https", "10.200.0.1", 443, ""},
        ProxyCase{"10.0.0.0/8", "https", "11.0.0.1", 443, kProxy},
        ProxyCase{"192.168.1.0/24", "https", "192.168.1.255", 443, ""},
        ProxyCase{"192.168.1.0/24", "https", "192.168.2.1", 443, kProxy},
        ProxyCase{"0.0.0.0/0", "https", "203.0.113.9", 443, ""},
        ProxyCase{"10.0.0.0/8", "https", "ten.example.com", 443, kProxy},
        ProxyCase{"2001:db8::1", "https", "[2001:db8::1]", 443, ""},
        ProxyCase{"[2001:db8::1]:8443", "https", "[2001:db8::1]", 8443, ""},
        ProxyCase{"[2001:db8::1]:8443", "https", "[2001:db8::1]", 443, kProxy},
        ProxyCase{"2001:db8::/32", "https", "[2001:db8:ffff::1]", 443, ""},
        ProxyCase{"2001:db8::/32", "https", "[2001:db9::1]", 443, kProxy},
        ProxyCase{"0.0.1", "https", "10.0.0.1", 443, kProxy},
        // Malformed entries match nothing.
        ProxyCase{"10.0.0.0/x", "https", "10.0.0.1", 443, kProxy},
        ProxyCase{"10.0.0.0/33", "https", "10.0.0.1", 443, kProxy},
        ProxyCase{"[::1", "https", "example.com", 443, kProxy}));

// The two proxies differ in host and port, so a mix-up of the variables shows in the result.
TEST(ProxyChoice, EachSchemeHasItsOwnVariable) {
  const ProxyEnv env{"http://secure.test:1", "http://plain.test:2", ""};
  EXPECT_EQ(chooseProxy(env, "https", "a.test", 443), "http://secure.test:1");
  EXPECT_EQ(chooseProxy(env, "http", "a.test", 80), "http://plain.test:2");
  // With the https entry empty the answer is direct; there is no falling back to the plain one.
  const ProxyEnv onlyPlain{"", "http://plain.test:2", ""};
  EXPECT_EQ(chooseProxy(onlyPlain, "https", "a.test", 443), "") << "HTTP_PROXY is not used for https";
}

TEST(ProxyChoice, AProxyWithoutSchemeIsHTTP) {
  EXPECT_EQ(chooseProxy(ProxyEnv{"proxy.test:3128", "", ""}, "https", "a.test", 443), "http://proxy.test:3128");
  EXPECT_EQ(chooseProxy(ProxyEnv{"https://proxy.test", "", ""}, "https", "a.test", 443), "https://proxy.test");
  EXPECT_EQ(chooseProxy(ProxyEnv{"socks5h://proxy.test:1080", "", ""}, "https", "a.test", 443),
            "socks5h://proxy.test:1080");
}

// Gives each test an environment without proxy settings, whatever the shell that started the run
// had exported.
class ProxyEnvironment : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) ::unsetenv(name);
  }
  // Clears the same names again, so values set by one test do not reach later tests in the
  // process.
  void TearDown() override { SetUp(); }
  // Both spellings of each variable are listed, because the code under test reads either; a
  // spelling left out here could leak in from outside.
  static constexpr const char* kNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                           "NO_PROXY",    "no_proxy"};
};

// Three situations at once: both spellings set for https, so the upper case one wins; only the
// lower case one set for http, so it is used; and an empty NO_PROXY, which must give way to
// no_proxy and not hide it.
TEST_F(ProxyEnvironment, UpperCaseWinsAndEmptyCountsAsUnset) {
  ::setenv("HTTPS_PROXY", "http://upper.test", 1);
  ::setenv("https_proxy", "http://lower.test", 1);
  ::setenv("http_proxy", "http://plain.test", 1);
  ::setenv("NO_PROXY", "", 1);
  ::setenv("no_proxy", "example.com", 1);
  const ProxyEnv env = proxyEnvFromEnvironment();
  EXPECT_EQ(env.httpsProxy, "http://upper.test");
  EXPECT_EQ(env.httpProxy, "http://plain.test");
  EXPECT_EQ(env.noProxy, "example.com");
}

// Uses the result of the cleared environment directly, which ties the reading of variables to the
// choice: three unset values mean no proxy.
TEST_F(ProxyEnvironment, NothingSetMeansDirect) {
  const ProxyEnv env = proxyEnvFromEnvironment();
  EXPECT_EQ(chooseProxy(env, "https", "api.example.com", 443), "");
}

}  // namespace
}  // namespace zarquel::http
