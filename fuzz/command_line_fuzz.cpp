// The command line: arguments separated by NUL bytes.
#include <string_view>
#include <vector>

#include "config/command_line.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarquel;
  const std::string_view text = fuzz::asText(data, size);
  std::vector<std::string_view> args;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  const CommandLine parsed = parseCommandLine(args);
  switch (parsed.outcome) {
    case CommandLine::Outcome::malformed:
      ZQ_FUZZ_CHECK(!parsed.problem.empty());
      ZQ_FUZZ_CHECK(parsed.problem.find('\n') == std::string::npos || text.find('\n') != std::string_view::npos);
      break;
    case CommandLine::Outcome::run:
    case CommandLine::Outcome::help:
      ZQ_FUZZ_CHECK(parsed.problem.empty());
      break;
  }
  return 0;
}
