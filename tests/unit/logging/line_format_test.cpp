/*
 * Pins the exact bytes that formatLine produces for a record: one JSON object followed by a
 * newline. The tests pass a fixed instant, a level, a message and attributes, then compare the
 * whole string, so key order, spacing and escapes all count. The fixture holds a UTC zone for the
 * length of a test, and one test lays a second zone over it.
 */
#include <gtest/gtest.h>

#include "../base/scoped_time_zone.h"
#include "logging/logger.h"

namespace zarquel {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// 2026-12-21T04:00:00.900Z: 0.9 seconds into the second.
const system_clock::time_point kTime = system_clock::time_point(std::chrono::seconds(1'797'825'600)) + milliseconds(900);

class LineFormat : public ::testing::Test {
 protected:
  testutil::ScopedTimeZone zone_{"UTC0"};
};

TEST_F(LineFormat, RecordWithoutAttributesEndsRightAfterTheMessage) {
  // The 900 milliseconds are cut off, not rounded: the second stays 00 and does not become 01.
  EXPECT_EQ(formatLine(kTime, Level::info, "Zarquel stopped gracefully", {}),
            "{\"time\":\"2026-12-21T04:00:00Z\",\"level\":\"INFO\",\"msg\":\"Zarquel stopped gracefully\"}\n");
}

TEST_F(LineFormat, AttributesFollowInTheCallersOrderWithTheirKinds) {
  const Error cause = Error::wrap("executing request", Error("Get \"https://api.example.com/zones\": context canceled"));
  EXPECT_EQ(formatLine(kTime, Level::warn, "Update attempt failed",
                       {{"subdomain", "home"}, {"attempt", 2}, {"max_attempts", 3}, {"error", cause}}),
            R"({"time":"2026-12-21T04:00:00Z","level":"WARN","msg":"Update attempt failed","subdomain":"home",)"
            R"("attempt":2,"max_attempts":3,"error":"executing request: Get \"https://api.example.com/zones\": )"
            R"(context canceled"})"
            "\n");
  EXPECT_EQ(formatLine(kTime, Level::info, "m", {{"z", "1"}, {"a", "2"}, {"z", "3"}}),
            R"({"time":"2026-12-21T04:00:00Z","level":"INFO","msg":"m","z":"1","a":"2","z":"3"})"
            "\n")
      << "neither sorted nor de-duplicated";
}

TEST_F(LineFormat, WritesEveryLevelNameAndIntegersBare) {
  EXPECT_EQ(formatLine(kTime, Level::debug, "m", {{"n", -42}}),
            R"({"time":"2026-12-21T04:00:00Z","level":"DEBUG","msg":"m","n":-42})"
            "\n");
  // The smallest 64-bit value is spelled as a subtraction because 9223372036854775808 by itself
  // does not fit the signed type.
  EXPECT_EQ(formatLine(kTime, Level::error, "m", {{"n", std::int64_t{-9'223'372'036'854'775'807 - 1}}}),
            R"({"time":"2026-12-21T04:00:00Z","level":"ERROR","msg":"m","n":-9223372036854775808})"
            "\n");
}

TEST_F(LineFormat, EscapesKeysMessagesAndValuesForLogLines) {
  EXPECT_EQ(formatLine(kTime, Level::info, "two\nlines", {{"k\"<", "<&>\x1b\f\xc3\xa9\xff\u2028"}}),
            R"({"time":"2026-12-21T04:00:00Z","level":"INFO","msg":"two\nlines","k\"<":"<&>\u001b\u000c)"
            "\xc3\xa9"
            R"(\ufffd\u2028"})"
            "\n");
}

TEST_F(LineFormat, WritesTheTimeInTheLocalZone) {
  // POSIX zone strings count hours west of UTC, so -5:30 lies to the east: 04:00 plus 5:30 gives
  // 09:30.
  const testutil::ScopedTimeZone kolkata("<+0530>-5:30");
  EXPECT_EQ(formatLine(kTime, Level::info, "m", {}),
            R"({"time":"2026-12-21T09:30:00+05:30","level":"INFO","msg":"m"})"
            "\n");
}

}  // namespace
}  // namespace zarquel
