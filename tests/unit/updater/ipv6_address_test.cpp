#include "updater/ipv6_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

namespace zarquel {
namespace {

TEST(ReadGlobalIPv6, TakesGlobalAddressesInCanonicalFormAndNamesWhyOthersAreRefused) {
  const struct {
    std::string answer;
    std::string address;  // canonical; empty when refused
    std::string error;
  } cases[] = {
      // Canonical forms: lower case, no leading zeros, the longest zero run
      // (the first of equal ones) shortened, a lone zero group kept.
      {"2001:0DB9:0000:0000:0000:0000:0000:0001", "2001:db9::1", ""},
      {"2400:cb00:2048:1::6810:1", "2400:cb00:2048:1::6810:1", ""},
      {"2a01:4f8:0:0:1:0:0:1", "2a01:4f8::1:0:0:1", ""},
      {"2a01:4f8:1:0:0:1:0:0", "2a01:4f8:1::1:0:0", ""},
      {"2a01:4f8:1:0:1:1:1:1", "2a01:4f8:1:0:1:1:1:1", ""},
      {"2a01:04f8:0abc:0def::0", "2a01:4f8:abc:def::", ""},
      {"3ffe:1::1", "3ffe:1::1", ""},
      {"2606:4700:4700::1111", "2606:4700:4700::1111", ""},
      // Not addresses at all.
      {"", "", "not an IPv6 address: "},
      {"192.0.2.1", "", "not an IPv6 address: 192.0.2.1"},
      {"fe80::1%eth0", "", "not an IPv6 address: fe80::1%eth0"},
      {"2001:db9::1%1", "", "not an IPv6 address: 2001:db9::1%1"},
      {"[2001:db9::1]", "", "not an IPv6 address: [2001:db9::1]"},
      {"2001:db9::1 2001:db9::2", "", "not an IPv6 address: 2001:db9::1 2001:db9::2"},
      {"2001:db9:::1", "", "not an IPv6 address: 2001:db9:::1"},
      {"2001:db9::12345", "", "not an IPv6 address: 2001:db9::12345"},
      {"<html>error</html>", "", "not an IPv6 address: <html>error</html>"},
      {std::string(100, 'f'), "", "not an IPv6 address: " + std::string(64, 'f') + "..."},
      // Addresses that no public AAAA record should hold.
      {"::", "", ":: is the unspecified address, not a global unicast address"},
      {"::1", "", "::1 is the loopback address, not a global unicast address"},
      {"::ffff:192.0.2.1", "", "::ffff:c000:201 is an IPv4-mapped address, not a global unicast address"},
      {"::192.0.2.1", "", "::c000:201 is outside 2000::/3, not a global unicast address"},
      {"FE80::1", "", "fe80::1 is a link-local address, not a global unicast address"},
      {"febf:ffff::1", "", "febf:ffff::1 is a link-local address, not a global unicast address"},
      {"ff02::1", "", "ff02::1 is a multicast address, not a global unicast address"},
      {"fd12:3456:789a::1", "", "fd12:3456:789a::1 is a unique local address, not a global unicast address"},
      {"fc00::1", "", "fc00::1 is a unique local address, not a global unicast address"},
      {"2001:db8::1", "", "2001:db8::1 is a documentation address, not a global unicast address"},
      {"3fff:fff::1", "", "3fff:fff::1 is a documentation address, not a global unicast address"},
      {"2001::1", "", "2001::1 is a special-purpose address, not a global unicast address"},
      {"2001:1ff::1", "", "2001:1ff::1 is a special-purpose address, not a global unicast address"},
      {"2002:c000:201::1", "", "2002:c000:201::1 is a 6to4 address, not a global unicast address"},
      {"64:ff9b::c000:201", "", "64:ff9b::c000:201 is outside 2000::/3, not a global unicast address"},
      {"fec0::1", "", "fec0::1 is outside 2000::/3, not a global unicast address"},
      {"4000::1", "", "4000::1 is outside 2000::/3, not a global unicast address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const Result<std::string> got = readGlobalIPv6(c.answer);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.address);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // The borders of the blocks refused inside 2000::/3.
  EXPECT_TRUE(readGlobalIPv6("2001:200::1"));
  EXPECT_TRUE(readGlobalIPv6("2001:db7:ffff::1"));
  EXPECT_TRUE(readGlobalIPv6("2001:db9::"));
  EXPECT_TRUE(readGlobalIPv6("2003::1"));
  EXPECT_TRUE(readGlobalIPv6("3fff:1000::1"));
}

TEST(SameIPv6Address, ComparesAddressesNotTexts) {
  EXPECT_TRUE(sameIPv6Address("2001:db9::1", "2001:0DB9:0:0::0001"));
  EXPECT_FALSE(sameIPv6Address("2001:db9::1", "2001:db9::2"));
  EXPECT_FALSE(sameIPv6Address("2001:db9::1", "2001:db9::1 "));
  EXPECT_FALSE(sameIPv6Address("", ""));
  EXPECT_FALSE(sameIPv6Address("junk", "junk"));
}

}  // namespace
}  // namespace zarquel

namespace zarquel {
namespace {

// The canonical text is what the C library writes for the address (glibc
// follows RFC 5952 outside the IPv4-embedded forms, none of which is
// global), over addresses drawn from 2000::/3 with many zero groups.
TEST(ReadGlobalIPv6, CanonicalTextIsTheLibrarysOverManyAddresses) {
  std::mt19937_64 random(20270103);
  for (int i = 0; i < 20000; ++i) {
    std::array<unsigned char, 16> bytes{};
    for (std::size_t group = 0; group < 8; ++group) {
      // Zero groups half of the time, so that runs of every length occur.
      const auto value = (random() & 1) != 0 ? 0 : static_cast<unsigned>(random() & 0xffff);
      bytes[2 * group] = static_cast<unsigned char>(value >> 8);
      bytes[2 * group + 1] = static_cast<unsigned char>(value & 0xff);
    }
    bytes[0] = static_cast<unsigned char>(0x24 | (bytes[0] & 0x03));  // 2400::/6, clear of every refused block
    char written[INET6_ADDRSTRLEN] = {};
    ASSERT_NE(::inet_ntop(AF_INET6, bytes.data(), written, sizeof written), nullptr);
    const Result<std::string> got = readGlobalIPv6(written);
    ASSERT_TRUE(got) << written << ": " << got.error().message();
    EXPECT_EQ(*got, written);
  }
}

}  // namespace
}  // namespace zarquel
