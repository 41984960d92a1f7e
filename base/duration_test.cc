#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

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
      {"32.397\xC2\xB5s", 32397ns}, {"0.000000001s", 1ns}, {"1.000000001s", 1000000001ns},
      {"0.1s", 100ms}, {"1.1h", 66min}, {"2562047h47m16.854775807s", Duration::max()},
      {"-2562047h47m16.854775808s", Duration::min()}, {"0.30000000000000000000001ms", 300us},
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
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"9223372036854775808ns1ns", R"(time: invalid duration "9223372036854775808ns1ns")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().message(), c.want);
  }
}

TEST(Duration, EveryFormattedDurationReadsBack) {
  std::vector<int64_t> values = {0, 1, -1, 999, 1000, 1001, 999999, 1000000, 32397, 999999999,
                                 1000000000, 59999999999, 60000000000, 3599999999999, 3600000000000,
                                 INT64_MAX, INT64_MIN, INT64_MIN + 1};
  for (int64_t p = 1; p <= INT64_MAX / 10; p *= 10) {
    for (int64_t v : {p - 1, p, p + 1, p * 3 + 7}) values.insert(values.end(), {v, -v});
  }
  // Values of every magnitude, from a fixed seed.
  std::mt19937_64 rng(20);
  for (int i = 0; i < 20000; ++i) {
    int64_t v = static_cast<int64_t>((rng() >> 1) >> (rng() % 63));
    values.insert(values.end(), {v, -v});
  }
  for (int64_t v : values) {
    std::string text = FormatDuration(Duration(v));
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().message();
    ASSERT_EQ(back->count(), v) << text;
  }
}

}  // namespace
}  // namespace vennic
