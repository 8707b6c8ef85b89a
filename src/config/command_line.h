// The command line: the option -config, and for programs that take them, a
// few switches, read by fixed rules. One or two dashes mean the same; a
// value follows "=" or is the next argument; the last one wins; reading stops
// at the first non-option, a lone "-" or "--". A switch takes no next
// argument: given, it is on, and "=false" or "=true" (and the like) set it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarquel {

inline constexpr std::string_view kDefaultConfigPath = "config.yaml";

// An option without a value, with its line in the usage text.
struct Switch {
  std::string_view name;
  std::string_view help;
};

struct CommandLine {
  enum class Outcome { run, help, malformed };

  Outcome outcome = Outcome::run;
  std::string configPath{kDefaultConfigPath};
  std::string problem;             // the one line printed before the usage when malformed
  std::vector<std::string_view> on;  // the switches that are on, by name

  [[nodiscard]] bool isOn(std::string_view name) const;
};

// `args` are the arguments after the program name; `switches` the program's
// switches besides -config (the main program has none).
[[nodiscard]] CommandLine parseCommandLine(std::span<const std::string_view> args,
                                           std::span<const Switch> switches = {});

// The usage text, every line ended by a line feed, options in the order of
// their names; `program` is argument zero.
[[nodiscard]] std::string usageText(std::string_view program, std::span<const Switch> switches = {});

}  // namespace zarquel
