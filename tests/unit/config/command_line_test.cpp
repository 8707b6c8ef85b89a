/*
 * Checks parseCommandLine and usageText with tables of argument lists and whole expected texts.
 * Each row is parsed once, and its expected outcome decides what else is compared: the path after
 * run, the problem after malformed, neither after help. The first table parses without switches;
 * the second passes two of them and also compares which ones end up on. The usage tests compare
 * the full text, so its spacing, order and shown default are fixed to the character.
 */
#include "config/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarquel {
namespace {

using Outcome = CommandLine::Outcome;

// One text column serves two results: the expected configPath when outcome is run, the expected
// problem when it is malformed. In help rows it is empty and not compared.
struct Case {
  std::vector<std::string_view> args;
  Outcome outcome;
  std::string configPathOrProblem;
};

TEST(CommandLine, FollowsTheOptionRules) {
  const std::vector<Case> cases = {
      {{}, Outcome::run, "config.yaml"},
      {{"-config", "a.yaml"}, Outcome::run, "a.yaml"},
      {{"--config", "a.yaml"}, Outcome::run, "a.yaml"},
      {{"-config=a.yaml"}, Outcome::run, "a.yaml"},
      {{"--config=a=b.yaml"}, Outcome::run, "a=b.yaml"},
      {{"-config="}, Outcome::run, ""},
      {{"-config", "-x"}, Outcome::run, "-x"},
      {{"-config", "--help"}, Outcome::run, "--help"},
      {{"-config", "a", "--config=b"}, Outcome::run, "b"},
      {{"file", "-config", "a"}, Outcome::run, "config.yaml"},
      {{"-", "-config", "a"}, Outcome::run, "config.yaml"},
      {{"--", "-config", "a"}, Outcome::run, "config.yaml"},
      {{"-config", "a", "--", "-bogus"}, Outcome::run, "a"},
      {{"-config", "a", "rest", "-bogus"}, Outcome::run, "a"},
      {{"-h"}, Outcome::help, ""},
      {{"-help"}, Outcome::help, ""},
      {{"--help=x"}, Outcome::help, ""},
      {{"-config", "a", "-h"}, Outcome::help, ""},
      {{"-x"}, Outcome::malformed, "flag provided but not defined: -x"},
      {{"-Config", "a"}, Outcome::malformed, "flag provided but not defined: -Config"},
      {{"--verbose=1"}, Outcome::malformed, "flag provided but not defined: -verbose"},
      {{"-config"}, Outcome::malformed, "flag needs an argument: -config"},
      {{"-config", "a", "--config"}, Outcome::malformed, "flag needs an argument: -config"},
      {{"---config"}, Outcome::malformed, "bad flag syntax: ---config"},
      {{"-=x"}, Outcome::malformed, "bad flag syntax: -=x"},
      {{"--=x"}, Outcome::malformed, "bad flag syntax: --=x"},
      {{"-x", "-h"}, Outcome::malformed, "flag provided but not defined: -x"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto a : c.args) shown.append(" [").append(a).append("]");
    SCOPED_TRACE(shown);
    const CommandLine got = parseCommandLine(c.args);
    EXPECT_EQ(got.outcome, c.outcome);
    if (c.outcome == Outcome::run) {
      EXPECT_EQ(got.configPath, c.configPathOrProblem);
    }
    if (c.outcome == Outcome::malformed) {
      EXPECT_EQ(got.problem, c.configPathOrProblem);
    }
  }
}

// A program with switches reads -config by the same rules; a switch never
// takes the next argument.
TEST(CommandLine, SwitchesFollowTheSameRules) {
  const std::vector<Switch> switches = {{"offline", "only load"}, {"json", "as JSON"}};
  struct SwitchCase {
    std::vector<std::string_view> args;
    Outcome outcome;
    std::string configPathOrProblem;
    // The switches left on at the end, compared in order. For --json -config a -offline that is
    // json, then offline, although the switch list names offline first. A later value overrides an
    // earlier one, so -offline -offline=0 leaves it out, and -json=T -json=1 lists json once.
    std::vector<std::string_view> on;
  };
  const std::vector<SwitchCase> cases = {
      {{}, Outcome::run, "config.yaml", {}},
      {{"-offline"}, Outcome::run, "config.yaml", {"offline"}},
      {{"--json", "-config", "a", "-offline"}, Outcome::run, "a", {"json", "offline"}},
      {{"-offline", "a.yaml"}, Outcome::run, "config.yaml", {"offline"}},
      {{"-offline=false"}, Outcome::run, "config.yaml", {}},
      {{"-offline", "-offline=0", "-json=T", "-json=1"}, Outcome::run, "config.yaml", {"json"}},
      {{"-config", "-offline"}, Outcome::run, "-offline", {}},
      {{"-offline", "--", "-json"}, Outcome::run, "config.yaml", {"offline"}},
      {{"-offline", "-h"}, Outcome::help, "", {}},
      {{"-offline=yes"}, Outcome::malformed, "invalid boolean value \"yes\" for -offline: parse error", {}},
      {{"-offline="}, Outcome::malformed, "invalid boolean value \"\" for -offline: parse error", {}},
      {{"-Offline"}, Outcome::malformed, "flag provided but not defined: -Offline", {}},
      {{"-json", "-config"}, Outcome::malformed, "flag needs an argument: -config", {}},
  };
  for (const SwitchCase& c : cases) {
    std::string shown;
    for (const auto a : c.args) shown.append(" [").append(a).append("]");
    SCOPED_TRACE(shown);
    const CommandLine got = parseCommandLine(c.args, switches);
    EXPECT_EQ(got.outcome, c.outcome);
    if (c.outcome == Outcome::run) {
      EXPECT_EQ(got.configPath, c.configPathOrProblem);
      EXPECT_EQ(got.on, c.on);
    }
    if (c.outcome == Outcome::malformed) {
      EXPECT_EQ(got.problem, c.configPathOrProblem);
    }
  }
  // Without a switch list the same argument is an unknown option, so switches exist only for the
  // callers that pass them.
  EXPECT_EQ(parseCommandLine(std::vector<std::string_view>{"-offline"}).problem,
            "flag provided but not defined: -offline");
}

TEST(CommandLine, UsageTextListsOptionsByName) {
  // Given out of order on purpose: the expected text is sorted by name, with the built-in config
  // option placed between b and json.
  const std::vector<Switch> switches = {{"version", "print it"}, {"json", "as JSON"}, {"b", "before"}};
  EXPECT_EQ(usageText("check", switches),
            "Usage of check:\n"
            "  -b\n    \tbefore\n"
            "  -config string\n"
            "    \tpath to config file (default \"config.yaml\")\n"
            "  -json\n    \tas JSON\n"
            "  -version\n    \tprint it\n");
}

// The name is printed with its directory part, and leaving out the switches lists config alone.
TEST(CommandLine, UsageTextNamesTheProgramAsInvoked) {
  EXPECT_EQ(usageText("./bin/zarquel"),
            "Usage of ./bin/zarquel:\n"
            "  -config string\n"
            "    \tpath to config file (default \"config.yaml\")\n");
}

}  // namespace
}  // namespace zarquel
