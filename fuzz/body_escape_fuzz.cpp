// The body escaper round trip: the output is one JSON string that a
// strict parser accepts, every escape in it has the form request bodies
// use, and it decodes back to the input with each invalid UTF-8 byte
// replaced by U+FFFD.
#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarquel;
  const std::string_view text = fuzz::asText(data, size);
  std::string out;
  json::appendString(out, text, json::Escaping::requestBody);
  fuzz::checkEscapeForms(out, json::Escaping::requestBody);
  ZQ_FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string::npos && out.find("\xE2\x80\xA9") == std::string::npos);
  const auto parsed = nlohmann::json::parse(out, nullptr, false);
  ZQ_FUZZ_CHECK(parsed.is_string());
  ZQ_FUZZ_CHECK(parsed.get<std::string>() == fuzz::withInvalidBytesReplaced(text));
  return 0;
}
