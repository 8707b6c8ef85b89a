/*
 * Turns the program's arguments into a CommandLine and writes the usage text. parseCommandLine
 * goes from left to right and returns at the first argument that asks for help or is malformed, so
 * later ones are not looked at. Both functions take the list of switches, while -config is built
 * into each.
 */
#include "config/command_line.h"

#include <algorithm>
#include <array>
#include <optional>

namespace zarquel {

namespace {

CommandLine malformed(std::string problem) {
  CommandLine result;
  result.outcome = CommandLine::Outcome::malformed;
  result.problem = std::move(problem);
  return result;
}

// A switch's value written after "=": the spellings of true and false that
// such command lines commonly take.
std::optional<bool> switchValue(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::ranges::find(kTrue, text) != kTrue.end()) return true;
  if (std::ranges::find(kFalse, text) != kFalse.end()) return false;
  return std::nullopt;
}

}  // namespace

bool CommandLine::isOn(std::string_view name) const { return std::ranges::find(on, name) != on.end(); }

CommandLine parseCommandLine(std::span<const std::string_view> args, std::span<const Switch> switches) {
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
    // Refuses "---x" and "-=x", where no name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return malformed("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool hasValue = false;
    // Only the first "=" splits, so "-config=a=b" gives the path "a=b", and "-config=" an empty
    // one.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "help" || name == "h") {
      result.outcome = CommandLine::Outcome::help;
      return result;
    }
    if (const auto known = std::ranges::find(switches, name, &Switch::name); known != switches.end()) {
      // "=" with nothing after it still counts as a value, and the empty text is malformed.
      const std::optional<bool> on = hasValue ? switchValue(value) : true;
      if (!on) {
        return malformed("invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name) +
                         ": parse error");
      }
      // Erasing first keeps a name in the list at most once and lets the last setting win: on,
      // then "=false", ends as off. The view stored is the switch's own name, so the text behind
      // `switches` must outlive the result.
      std::erase(result.on, known->name);
      if (*on) result.on.push_back(known->name);
      continue;
    }
    if (name != "config") {
      return malformed("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return malformed("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like: "-config -x" sets the path "-x".
      value = args[++i];
    }
    result.configPath = std::string(value);
  }
  return result;
}

std::string usageText(std::string_view program, std::span<const Switch> switches) {
  std::vector<Switch> sorted(switches.begin(), switches.end());
  std::ranges::sort(sorted, {}, &Switch::name);
  std::string text = "Usage of ";
  text.append(program);
  text.append(":\n");
  bool configShown = false;
  const auto showConfig = [&] {
    text.append("  -config string\n    \tpath to config file (default \"");
    text.append(kDefaultConfigPath);
    text.append("\")\n");
    configShown = true;
  };
  for (const Switch& option : sorted) {
    // -config goes in before the first switch whose name sorts after it; when there is none, it is
    // added after the loop.
    if (!configShown && option.name > "config") showConfig();
    text.append("  -").append(option.name).append("\n    \t").append(option.help).append("\n");
  }
  if (!configShown) showConfig();
  return text;
}

}  // namespace zarquel
