// The host's IPv6 address as an echo service tells it: read from the
// answer's text, refused unless it is a global unicast address that could
// stand in a public AAAA record, and written in its one canonical form.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarquel {

// `answer` (already trimmed) as a global unicast IPv6 address in canonical
// text (RFC 5952: lower case, no leading zeros, the longest run of two or
// more zero groups, the first of equals, written "::"). Only 2000::/3 is
// global unicast, and within it the blocks that are not an address of one
// host on the public internet are refused as well: 2001::/23 (Teredo,
// benchmarking and other protocol assignments), 2001:db8::/32 and 3fff::/20
// (documentation) and 2002::/16 (6to4, whose address follows the IPv4 one).
// A zone index ("fe80::1%eth0") or any other text is not an address. The
// error names the reason, and the answer as its peer's text.
[[nodiscard]] Result<std::string> readGlobalIPv6(std::string_view answer);

// Whether both texts are IPv6 addresses and the same one, however written.
[[nodiscard]] bool sameIPv6Address(std::string_view a, std::string_view b);

}  // namespace zarquel
