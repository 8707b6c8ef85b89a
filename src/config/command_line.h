// The command line: one option, -config, read by fixed rules. One or two
// dashes mean the same; the value follows "=" or is the next argument; the
// last one wins; reading stops at the first non-option, a lone "-" or "--".
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zarquel {

inline constexpr std::string_view kDefaultConfigPath = "config.yaml";

struct CommandLine {
  enum class Outcome { run, help, malformed };

  Outcome outcome = Outcome::run;
  std::string configPath{kDefaultConfigPath};
  std::string problem;  // the one line printed before the usage when malformed
};

// `args` are the arguments after the program name.
[[nodiscard]] CommandLine parseCommandLine(std::span<const std::string_view> args);

// The usage text, every line ended by a line feed; `program` is argument zero.
[[nodiscard]] std::string usageText(std::string_view program);

}  // namespace zarquel
