/*
 * Tests the text form of a time point, local date and time with the zone's offset, and the clock
 * that supplies the current time. Table rows go through one helper that sets TZ for a single row
 * and then compares. The zone belongs to the whole process, so the rows have to run one after
 * another.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "scoped_time_zone.h"

namespace zarquel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2026-12-21T04:00:00Z
constexpr seconds kSolstice{1'797'825'600};

struct TimeCase {
  // A POSIX zone string or a zone database name. POSIX counts offsets westward, so "<+0530>-5:30"
  // is east of UTC and prints +05:30.
  const char* zone;
  system_clock::time_point time;
  const char* expected;
};

void expectTimeTexts(std::initializer_list<TimeCase> cases) {
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so the former zone is back before the next row sets its own.
    const testutil::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(formatTimeText(c.time), c.expected) << "TZ=" << c.zone;
  }
}

TEST(TimeText, WritesLocalTimeWithWholeSecondsAndTheOffset) {
  const system_clock::time_point solstice(kSolstice);
  // A zero offset is written as Z whatever the zone is called. At 9:30 west, 04:00 falls on the
  // day before, at 18:30.
  expectTimeTexts({
      {"UTC0", solstice, "2026-12-21T04:00:00Z"},
      {"<XYZ>0", solstice, "2026-12-21T04:00:00Z"},
      {"<+0530>-5:30", solstice, "2026-12-21T09:30:00+05:30"},
      {"<-03>3", solstice, "2026-12-21T01:00:00-03:00"},
      {"<-0930>9:30", solstice, "2026-12-20T18:30:00-09:30"},
      {"<+14>-14", solstice, "2026-12-21T18:00:00+14:00"},
  });
}

TEST(TimeText, DropsTheFractionInsteadOfRounding) {
  const system_clock::time_point solstice(kSolstice);
  // Seconds round down, also before 1970: -1900 ms belongs to second -2, which is 23:59:58 UTC and
  // 20:59:58 three hours west.
  expectTimeTexts({
      {"UTC0", solstice + milliseconds(900), "2026-12-21T04:00:00Z"},
      {"UTC0", solstice + milliseconds(999), "2026-12-21T04:00:00Z"},
      {"UTC0", solstice - milliseconds(100), "2026-12-21T03:59:59Z"},
      {"UTC0", system_clock::time_point(milliseconds(-100)), "1969-12-31T23:59:59Z"},
      {"<-03>3", system_clock::time_point(milliseconds(-1'900)), "1969-12-31T20:59:58-03:00"},
  });
}

TEST(TimeText, FollowsNamedZonesFromTheZoneDatabase) {
  for (const char* name : {"Asia/Kolkata", "America/Sao_Paulo", "Europe/London"}) {
    // One missing entry skips the whole test, as a zone name the C library can't find would not
    // give the expected offset.
    if (!std::filesystem::exists(std::filesystem::path("/usr/share/zoneinfo") / name)) {
      GTEST_SKIP() << "no zone database entry for " << name;
    }
  }
  const system_clock::time_point solstice(kSolstice);
  // The last row lies 182 days later, on 21 June, when London keeps summer time: 04:00 UTC reads
  // 05:00+01:00.
  expectTimeTexts({
      {"Asia/Kolkata", solstice, "2026-12-21T09:30:00+05:30"},
      {"America/Sao_Paulo", solstice, "2026-12-21T01:00:00-03:00"},
      {"Europe/London", solstice, "2026-12-21T04:00:00Z"},
      {"Europe/London", solstice + std::chrono::days(182), "2027-06-21T05:00:00+01:00"},
  });
}

// A 32-bit time_t ends in January 2038 and wraps to December 1901.
TEST(TimeText, WritesTimesAfter2038) {
  expectTimeTexts({
      {"UTC0", system_clock::time_point(seconds(2'147'483'647)), "2038-01-19T03:14:07Z"},
      {"UTC0", system_clock::time_point(seconds(2'147'483'648)), "2038-01-19T03:14:08Z"},
      {"<+0530>-5:30", system_clock::time_point(seconds(4'102'444'800)), "2100-01-01T05:30:00+05:30"},
  });
}

TEST(TimeText, WallClockIsTheSystemClock) {
  // Cut to the whole second, so the lower bound also holds for a clock that drops fractions.
  const auto before = std::chrono::floor<seconds>(system_clock::now());
  const auto now = wallClockNow();
  const auto after = system_clock::now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace zarquel
