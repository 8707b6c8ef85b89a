#include "config/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarquel {
namespace {

using Outcome = CommandLine::Outcome;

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

TEST(CommandLine, UsageTextNamesTheProgramAsInvoked) {
  EXPECT_EQ(usageText("./bin/zarquel"),
            "Usage of ./bin/zarquel:\n"
            "  -config string\n"
            "    \tpath to config file (default \"config.yaml\")\n");
}

}  // namespace
}  // namespace zarquel
