#include "base/duration.h"

#include <gtest/gtest.h>

namespace vennic {
namespace {

using namespace std::chrono_literals;

TEST(Duration, Format) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},          {90s, "1m30s"},      {5s, "5s"},         {150ms, "150ms"},
      {1h, "1h0m0s"},      {2500ms, "2.5s"},    {1500us, "1.5ms"},  {2us, "2\xC2\xB5s"},
      {100ns, "100ns"},    {-90s, "-1m30s"},    {26h + 3s, "26h0m3s"},
      {Duration(1000000001), "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Duration, Parse) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0s},       {"5s", 5s},       {"1m30s", 90s},  {"300ms", 300ms}, {"1.5h", 90min},
      {"2h45m", 165min}, {"-1.5s", -1500ms}, {"+10us", 10us}, {"1\xC2\xB5s", 1us}, {".5s", 500ms},
      {"1.s", 1s},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

TEST(Duration, ParseErrors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"99999999999h", R"(time: invalid duration "99999999999h")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().message(), c.want);
  }
}

}  // namespace
}  // namespace vennic
