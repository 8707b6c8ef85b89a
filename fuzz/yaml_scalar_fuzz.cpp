// The YAML 1.1 scalar reading: any text reads as at most one kind, a number
// that is no number carries no value, a plain decimal integer in range reads
// as itself, and a word that is a boolean anywhere is one where plain too.
#include <charconv>
#include <cstdint>
#include <string_view>

#include "config/yaml_scalar.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarquel;
  const std::string_view text = fuzz::asText(data, size);
  const yaml::Number number = yaml::readNumber(text);
  if (number.form == yaml::Number::Form::none) ZQ_FUZZ_CHECK(!number.value);

  // Digits alone, not starting with a zero (which would be octal).
  if (!text.empty() && text.front() != '0' && text.find_first_not_of("0123456789") == std::string_view::npos) {
    std::int64_t expected = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), expected);
    ZQ_FUZZ_CHECK(number.form == yaml::Number::Form::integer);
    ZQ_FUZZ_CHECK(error == std::errc() ? number.value == expected : !number.value);
    (void)end;
  }

  const std::optional<bool> quoted = yaml::readBoolean(text, false);
  if (quoted) ZQ_FUZZ_CHECK(yaml::readBoolean(text, true) == quoted);
  if (yaml::readBoolean(text, true)) ZQ_FUZZ_CHECK(number.form == yaml::Number::Form::none);
  if (yaml::isNullWord(text)) ZQ_FUZZ_CHECK(!yaml::readBoolean(text, true) && number.form == yaml::Number::Form::none);
  return 0;
}
