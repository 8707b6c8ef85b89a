/*
 * Feeds pass summaries with chosen times to PassStatusLine and compares the exact text it returns.
 * The object remembers the last pass that visited the records, and later passes repeat its time,
 * counts and failed names. Steps of one sequence therefore share one object, and a sequence starts
 * with a new one. The time zone is set before formatting because the times in the text are local.
 */
#include "updater/pass_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../base/scoped_time_zone.h"

namespace zarquel {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2026-12-21T12:14:19Z
const system_clock::time_point kFirst{seconds(1'797'825'600) + hours(8) + minutes(14) + seconds(19)};

PassSummary visited(std::string ip, std::size_t upToDate, std::vector<std::string> failed) {
  return PassSummary{std::move(ip), true, upToDate, std::move(failed)};
}

PassSummary unchanged(std::string ip) { return PassSummary{std::move(ip), false, 0, {}}; }

// A summary with every field at its default stands for a pass in which discovery gave no address.
const PassSummary kNoAddress{};

struct Step {
  PassSummary pass;
  system_clock::time_point when;
  std::string expected;
};

// Each expected text may depend on the steps before it, so their order matters. UTC0 makes kFirst
// read 12:14:19 whatever zone the machine is in.
void expectLines(const std::vector<Step>& steps) {
  const testutil::ScopedTimeZone zone("UTC0");
  PassStatusLine line;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(line.after(steps[i].pass, steps[i].when), steps[i].expected) << "pass " << i + 1;
  }
}

// At most three failed names are written out: five failures become a, b, c and 2 more, while the
// count still says 5. Zero up to date with zero failed reads as no records configured.
TEST(PassStatusLine, CountsTheRecordsOfAPassThatVisitedThem) {
  const std::vector<Step> cases = {
      {visited("203.0.113.10", 2, {"missing.example.com"}), kFirst,
       "203.0.113.10 at 12:14:19: 2 records up to date, 1 failed (missing.example.com)"},
      {visited("203.0.113.10", 1, {}), kFirst, "203.0.113.10 at 12:14:19: 1 record up to date"},
      {visited("203.0.113.10", 0, {"a.example.com", "b.example.com"}), kFirst,
       "203.0.113.10 at 12:14:19: 0 records up to date, 2 failed (a.example.com, b.example.com)"},
      {visited("203.0.113.10", 0, {}), kFirst, "203.0.113.10 at 12:14:19: no records configured"},
      {visited("203.0.113.10", 5, {"a", "b", "c", "d", "e"}), kFirst,
       "203.0.113.10 at 12:14:19: 5 records up to date, 5 failed (a, b, c and 2 more)"},
  };
  for (const Step& c : cases) expectLines({c});
}

// The failed discovery at 12:24:19 must not erase the visit: the pass a day later still counts
// from 2026-12-21 12:14:19. The new address at 25 hours replaces it, and five minutes later the
// line says since 13:14:19, undated because both times fall on one day.
TEST(PassStatusLine, LaterPassesRepeatHowTheLastVisitLeftTheRecords) {
  expectLines({
      {visited("203.0.113.10", 2, {"missing.example.com"}), kFirst,
       "203.0.113.10 at 12:14:19: 2 records up to date, 1 failed (missing.example.com)"},
      {unchanged("203.0.113.10"), kFirst + minutes(5),
       "203.0.113.10 at 12:19:19: unchanged since 12:14:19: 2 records up to date, 1 failed (missing.example.com)"},
      {kNoAddress, kFirst + minutes(10),
       "all IP services failed at 12:24:19; 203.0.113.10 since 12:14:19: 2 records up to date, 1 failed "
       "(missing.example.com)"},
      // A day later the earlier time carries its date.
      {unchanged("203.0.113.10"), kFirst + hours(24),
       "203.0.113.10 at 12:14:19: unchanged since 2026-12-21 12:14:19: 2 records up to date, 1 failed "
       "(missing.example.com)"},
      {visited("198.51.100.7", 3, {}), kFirst + hours(25), "198.51.100.7 at 13:14:19: 3 records up to date"},
      {unchanged("198.51.100.7"), kFirst + hours(25) + minutes(5),
       "198.51.100.7 at 13:19:19: unchanged since 13:14:19: 3 records up to date"},
  });
}

TEST(PassStatusLine, DiscoveryFailingBeforeAnyAddressSaysOnlyThat) {
  expectLines({{kNoAddress, kFirst, "all IP services failed at 12:14:19"},
               {kNoAddress, kFirst + minutes(5), "all IP services failed at 12:19:19"}});
}

TEST(PassStatusLine, TimesAreLocal) {
  // POSIX zone strings count offsets west of Greenwich as positive, so -5:30 lies ahead of UTC:
  // 12:14:19 plus 5:30 gives 17:44:19.
  const testutil::ScopedTimeZone zone("<+0530>-5:30");
  PassStatusLine line;
  EXPECT_EQ(line.after(visited("203.0.113.10", 1, {}), kFirst), "203.0.113.10 at 17:44:19: 1 record up to date");
}

// The line becomes one assignment of the manager's newline-separated
// message: an address or a name must not be able to start another one.
TEST(PassStatusLine, OutsideTextStaysOnePrintableLineOfBoundedLength) {
  const std::string longName(300, 'x');
  // Replacement is per byte: CR LF becomes two question marks, and so does the two-byte UTF-8
  // letter. The name of 300 characters is cut to 255 plus three dots. The second step checks that
  // repeated text gets the same treatment.
  expectLines({
      {visited("203.0.113.10\nMAINPID=1", 0, {"bad\r\nREADY=1", "caf\xc3\xa9.example.com", longName}), kFirst,
       "203.0.113.10?MAINPID=1 at 12:14:19: 0 records up to date, 3 failed (bad??READY=1, caf??.example.com, " +
           std::string(255, 'x') + "...)"},
      {unchanged("203.0.113.10\nMAINPID=1"), kFirst,
       "203.0.113.10?MAINPID=1 at 12:14:19: unchanged since 12:14:19: 0 records up to date, 3 failed "
       "(bad??READY=1, caf??.example.com, " +
           std::string(255, 'x') + "...)"},
  });
}

}  // namespace
}  // namespace zarquel
