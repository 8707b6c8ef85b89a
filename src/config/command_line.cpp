#include "config/command_line.h"

namespace zarquel {

namespace {

CommandLine malformed(std::string problem) {
  CommandLine result;
  result.outcome = CommandLine::Outcome::malformed;
  result.problem = std::move(problem);
  return result;
}

}  // namespace

CommandLine parseCommandLine(std::span<const std::string_view> args) {
  CommandLine result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return malformed("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool hasValue = false;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "help" || name == "h") {
      result.outcome = CommandLine::Outcome::help;
      return result;
    }
    if (name != "config") {
      return malformed("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return malformed("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    result.configPath = std::string(value);
  }
  return result;
}

std::string usageText(std::string_view program) {
  std::string text = "Usage of ";
  text.append(program);
  text.append(":\n  -config string\n    \tpath to config file (default \"");
  text.append(kDefaultConfigPath);
  text.append("\")\n");
  return text;
}

}  // namespace zarquel
