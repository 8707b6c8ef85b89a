// The command line: arguments separated by NUL bytes. A malformed line is
// reported in one of the parser's three forms, naming what it read; a run
// takes its path from the arguments or keeps the default.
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
    case CommandLine::Outcome::malformed: {
      const std::string_view problem = parsed.problem;
      std::string_view named;
      for (const std::string_view prefix :
           {"bad flag syntax: ", "flag provided but not defined: -", "flag needs an argument: -"}) {
        if (problem.starts_with(prefix)) named = problem.substr(prefix.size());
      }
      // What follows the prefix is the argument, or the option's name, as given.
      ZQ_FUZZ_CHECK(!named.empty());
      ZQ_FUZZ_CHECK(text.find(named) != std::string_view::npos);
      break;
    }
    case CommandLine::Outcome::run:
      ZQ_FUZZ_CHECK(parsed.problem.empty());
      ZQ_FUZZ_CHECK(parsed.configPath == kDefaultConfigPath || text.find(parsed.configPath) != std::string_view::npos);
      break;
    case CommandLine::Outcome::help:
      ZQ_FUZZ_CHECK(parsed.problem.empty());
      break;
  }
  return 0;
}
