// An echo service's answer read as an IPv6 address: an accepted answer is
// the same address as the text, its canonical text is what the C library
// writes for it and reads back as itself, and it lies in 2000::/3.
#include <arpa/inet.h>

#include <array>

#include "fuzz_support.h"
#include "updater/ipv6_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarquel;
  const std::string_view answer = fuzz::asText(data, size);
  const Result<std::string> address = readGlobalIPv6(answer);
  if (!address) {
    ZQ_FUZZ_CHECK(!address.error().message().empty());
    return 0;
  }
  ZQ_FUZZ_CHECK(sameIPv6Address(answer, *address));
  const Result<std::string> again = readGlobalIPv6(*address);
  ZQ_FUZZ_CHECK(again && *again == *address);
  std::array<unsigned char, 16> bytes{};
  ZQ_FUZZ_CHECK(::inet_pton(AF_INET6, address->c_str(), bytes.data()) == 1);
  ZQ_FUZZ_CHECK((bytes[0] & 0xe0) == 0x20);
  char written[INET6_ADDRSTRLEN] = {};
  ZQ_FUZZ_CHECK(::inet_ntop(AF_INET6, bytes.data(), written, sizeof written) != nullptr);
  ZQ_FUZZ_CHECK(*address == written);
  return 0;
}
