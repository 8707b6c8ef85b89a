#include "updater/ipv6_address.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>

#include "base/ascii.h"

namespace zarquel {

namespace {

using Bytes = std::array<std::uint8_t, 16>;

// A peer's text longer than this is shown cut, in a reason.
constexpr std::size_t kShownAnswerBytes = 64;

std::optional<Bytes> parse(std::string_view text) {
  // inet_pton wants a terminated string and reads no further than an
  // address can be long; anything longer is no address anyway.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string terminated(text);
  Bytes bytes{};
  if (::inet_pton(AF_INET6, terminated.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::array<std::uint16_t, 8> groupsOf(const Bytes& bytes) {
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groups[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  return groups;
}

std::string canonical(const Bytes& bytes) {
  const std::array<std::uint16_t, 8> groups = groupsOf(bytes);
  // The longest run of zero groups, the first of equal ones; one group
  // alone is not shortened.
  std::size_t bestStart = groups.size();
  std::size_t bestLength = 1;
  for (std::size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < groups.size() && groups[end] == 0) ++end;
    if (end - i > bestLength) {
      bestStart = i;
      bestLength = end - i;
    }
    i = end;
  }
  std::string out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (groups[i] >> shift) & 0xfu;
      if (digit == 0 && !started && shift > 0) continue;
      started = true;
      out.push_back(hexDigit(digit));
    }
  }
  return out;
}

bool within(const Bytes& address, const Bytes& prefix, unsigned bits) {
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned mask = 0x80u >> (i % 8);
    if ((address[i / 8] & mask) != (prefix[i / 8] & mask)) return false;
  }
  return true;
}

// Why `address` is no address for a public AAAA record, or nothing when it
// is one. The checks inside 2000::/3 go from the narrower block to the wider.
std::optional<std::string_view> notGlobal(const Bytes& address) {
  struct Block {
    Bytes prefix;
    unsigned bits;
    std::string_view what;
  };
  static constexpr Block kRefused[] = {
      {{}, 128, "the unspecified address"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, "the loopback address"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, "an IPv4-mapped address"},
      {{0xfe, 0x80}, 10, "a link-local address"},
      {{0xff}, 8, "a multicast address"},
      {{0xfc}, 7, "a unique local address"},
      {{0x20, 0x01, 0x0d, 0xb8}, 32, "a documentation address"},
      {{0x3f, 0xff}, 20, "a documentation address"},
      {{0x20, 0x01}, 23, "a special-purpose address"},
      {{0x20, 0x02}, 16, "a 6to4 address"},
  };
  for (const Block& block : kRefused) {
    if (within(address, block.prefix, block.bits)) return block.what;
  }
  if (!within(address, {0x20}, 3)) return "outside 2000::/3";
  return std::nullopt;
}

}  // namespace

Result<std::string> readGlobalIPv6(std::string_view answer) {
  const std::optional<Bytes> bytes = parse(answer);
  if (!bytes) {
    Text message("not an IPv6 address: ");
    message.peer(answer.substr(0, kShownAnswerBytes));
    if (answer.size() > kShownAnswerBytes) message.own("...");
    return fail(std::move(message));
  }
  std::string text = canonical(*bytes);
  if (const std::optional<std::string_view> why = notGlobal(*bytes)) {
    return fail(text + " is " + std::string(*why) + ", not a global unicast address");
  }
  return text;
}

bool sameIPv6Address(std::string_view a, std::string_view b) {
  const std::optional<Bytes> left = parse(a);
  const std::optional<Bytes> right = parse(b);
  return left && right && *left == *right;
}

}  // namespace zarquel
