// The configuration decoder never crashes, throws or hangs on any text.
#include "config/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = zarquel::decodeConfig(zarquel::fuzz::asText(data, size));
  if (!decoded) ZQ_FUZZ_CHECK(!decoded.error().message().empty());
  return 0;
}
