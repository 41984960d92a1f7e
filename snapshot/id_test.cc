/*
 * Checks that generated identifiers carry the UTC time and the kind at fixed places and pass the
 * validator, that two from the same second differ, and that near misses are refused, each with the
 * store's not-found error.
 */
#include "snapshot/id.h"

#include <gtest/gtest.h>

#include "store/errors.h"


namespace vennic::snapshot {
namespace {

TEST(SnapshotID, Form) {
  // 2026-12-16T06:13:04Z
  Time t = Time::FromUnix(1797401584);
  std::string a = NewSnapshotID(t, true);
  std::string m = NewSnapshotID(t, false);
  // Leaves out the random tail: 16 characters of date, time and dashes plus 5 for "auto-" give 21,
  // and "manual-" gives 23.
  EXPECT_EQ(a.substr(0, 21), "20261216-061304-auto-") << a;
  EXPECT_EQ(m.substr(0, 23), "20261216-061304-manual-") << m;
  EXPECT_TRUE(ValidSnapshotID(a)) << a;
  EXPECT_TRUE(ValidSnapshotID(m)) << m;
  // The first 15 characters are date and time alone, so random digits cannot decide the order.
  EXPECT_LT(NewSnapshotID(t, true).substr(0, 15), NewSnapshotID(t.Add(std::chrono::seconds(1)), true).substr(0, 15));
}

TEST(SnapshotID, SameSecondDiffers) {
  Time t = Time::FromUnix(1797401584);
  EXPECT_NE(NewSnapshotID(t, false), NewSnapshotID(t, false));
}

TEST(SnapshotID, Valid) {
  const struct {
    const char* text;
    bool want;
  } cases[] = {
      {"20261216-061304-auto-a1b2c3", true},
      {"20261216-061304-manual-000fff", true},
      {"20261216-061304-Auto-a1b2c3", false},
      {"20261216-061304-auto-A1B2C3", false},
      {"20261216-061304-auto-a1b2c", false},
      {"20261216-061304-auto-a1b2c3d", false},
      {"2026121-061304-auto-a1b2c3", false},
      {"20261216_061304-auto-a1b2c3", false},
      {"20261216-061304-daily-a1b2c3", false},
      {"../../../etc", false},
      {"20261216-061304-auto-a1b2c3/..", false},
      {"20261216-061304-auto-../../x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidSnapshotID(c.text), c.want) << c.text;
    Status st = CheckSnapshotID(c.text);
    EXPECT_EQ(st.ok(), c.want) << c.text;
    if (!st.ok()) {
      EXPECT_TRUE(st.error().Is(store::ErrSnapshotNotFound)) << st.error().message();
    }
  }
}

}  // namespace
}  // namespace vennic::snapshot
