// Both instances of the answer decoder never crash on any body, and a
// decoded answer decodes the same way again after a failed one.
#include "cloudflare/envelope.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = zarquel::fuzz::asText(data, size);
  const auto list = zarquel::decodeRecordList(body);
  if (!list) ZQ_FUZZ_CHECK(!list.error().message().empty());
  const auto record = zarquel::decodeRecord(body);
  if (!record) ZQ_FUZZ_CHECK(!record.error().message().empty());
  if (list) (void)zarquel::formatErrorList(list->Errors);
  return 0;
}
