/*
 * Checks Time's text and database forms against fixed instants; the zone is process-wide, so the
 * fixture clears it after each test to keep it from the next.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vennic {
namespace {

class TimeTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    // Changing the environment alone may leave the C library on its cached zone; tzset reloads it.
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(TimeTest, ZeroTimeRoundTrips) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().RFC3339(), "0001-01-01T00:00:00Z");
  auto t = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->IsZero());
  // 0 means "not set" here, so 1970-01-01T00:00:00Z would not survive this encoding.
  EXPECT_EQ(UnixOrZero(Time()), 0);
  EXPECT_TRUE(TimeOrZero(0).IsZero());
  EXPECT_EQ(TimeOrZero(1).Unix(), 1);
}

TEST_F(TimeTest, LocalZoneAndZ) {
  SetZone("UTC");
  EXPECT_EQ(Time::FromUnix(1797395536).RFC3339(), "2026-12-16T04:32:16Z");
  // POSIX TZ offsets count west of Greenwich, so CET-1 is one hour ahead of UTC.
  SetZone("CET-1");
  EXPECT_EQ(Time::FromUnix(1797395536).RFC3339(), "2026-12-16T05:32:16+01:00");
  SetZone("<-0330>3:30");
  EXPECT_EQ(Time::FromUnix(1797395536).RFC3339(), "2026-12-16T01:02:16-03:30");
}

TEST_F(TimeTest, ParseDropsFractionAndAppliesOffset) {
  struct Case {
    const char* in;
    int64_t unix;
  } cases[] = {
      {"2026-12-16T04:32:16Z", 1797395536},
      {"2026-12-16T05:32:16.987654321+01:00", 1797395536},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in;
    EXPECT_EQ(t->Unix(), c.unix) << c.in;
  }
  // In turn: empty, no time, no offset, month 13, offset without a colon, trailing text.
  for (const char* bad : {"", "2026-12-16", "2026-12-16T04:32:16", "2026-13-01T00:00:00Z",
                          "2026-12-16T04:32:16+0100", "2026-12-16T04:32:16Zx"}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace vennic
