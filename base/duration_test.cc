/*
 * Checks FormatDuration and ParseDuration against fixed tables of values and error texts, against
 * random texts that need only give a duration or a "time: " error, and against a Go program fed
 * the same texts. RandomDurationTexts supplies both random runs, each with its own seed. The last
 * test formats int64 values of many magnitudes and parses them back to the same count. The tests
 * share no state and may run in any order.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/quote.h"
#include "system/run/process.h"

namespace vennic {
namespace {

using namespace std::chrono_literals;

// Durations under a second take one unit, longer ones are split. 2500ms is 2500000000 ns, under a
// minute, so its seconds print as "2.5s"; 1h has 60 whole minutes, and the hour form writes
// minutes and seconds even when they are 0.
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

// The two longest texts are the ends of the int64 range. Their last digits differ by one because a
// magnitude of 2^63 ns fits only below zero.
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
    // Stops before *d is read: taking the value of a Result that holds an error throws.
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

// What Go's time.ParseDuration gives for long fractions, long sums and the
// ends of the range (taken from Go 1.19).
TEST(Duration, ParseAsGoDoes) {
  // With only zeros ahead of it the final 1 is still read, but the scale has grown too far for it
  // to count: after 64 zeros it is 1 * (1e9 / 1e65), truncated to 0, and after 400 the scale is
  // infinite and the quotient 0.
  const std::string zeros64(64, '0'), zeros400(400, '0'), zeros19(19, '0');
  std::string ten, many;
  // Ten terms of 922337203685477580 add up to 9223372036854775800, 7 below INT64_MAX, so the
  // running sum is tested close to its limit.
  for (int i = 0; i < 10; ++i) ten += "922337203685477580ns";
  for (int i = 0; i < 100000; ++i) many += "1ns";
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      // The fraction's scale passes 2^64 after 20 digits and 10^308 after
      // 308; the digits past 63 bits count for nothing.
      {"1.0000010000000000000000001h", 3600003600000},
      {"0." + zeros64 + "1s", 0},
      {"0." + zeros400 + "1s", 0},
      {"1." + zeros19 + "1h", 3600000000000},
      {"1.9223372036854775809s", 1922337203},
      // The fraction is scaled in double arithmetic, as Go does.
      {"0.3333333333333333333333h", 1200000000000},
      {"0.9999999999999999999999999h", 3600000000000},
      {"2562047.788015215h", 9223372036854774000},
      {ten, 9223372036854775800},
      {many, 100000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"1.5\xC2\xB5s", 1500},
      {"1\xCE\xBCs", 1000},
      {"-.5s", -500000000},
      {"-0", 0},
      {".0s", 0},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // Cut to 80 bytes because the text in many is 300000 bytes long.
    ASSERT_TRUE(d.ok()) << c.in.substr(0, 80) << ": " << d.error().message().substr(0, 200);
    EXPECT_EQ(d->count(), c.want) << c.in.substr(0, 80);
  }
}

// A number is read first, then its unit, then the range is checked, and the first failure picks
// the message. "1..5s" stops at the second dot with no unit. Twice 4611686018427387904 is exactly
// 2^63, which passes the check on the sum and is refused at the end for want of a minus sign. The
// text with a NUL needs its explicit length, or it would end at "1s".
TEST(Duration, ParseErrors) {
  struct Case {
    std::string in;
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
      {"12345678901234567890ns", R"(time: invalid duration "12345678901234567890ns")"},
      {"2562047.7880152156h", R"(time: invalid duration "2562047.7880152156h")"},
      {"4611686018427387904ns4611686018427387904ns",
       R"(time: invalid duration "4611686018427387904ns4611686018427387904ns")"},
      // Go's own sum wraps here and reads 0s; an overflow is refused.
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"0.0", R"(time: missing unit in duration "0.0")"},
      {"1..5s", R"(time: missing unit in duration "1..5s")"},
      {"3h 5m", R"(time: unknown unit "h " in duration "3h 5m")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      // Go's time package writes every byte outside printable ASCII as \xNN.
      {"5\xC2\xB5x", R"(time: unknown unit "\xc2\xb5x" in duration "5\xc2\xb5x")"},
      {std::string("1s\0", 3), R"(time: unknown unit "s\x00" in duration "1s\x00")"},
      {"1h\"q\\", R"(time: unknown unit "h\"q\\" in duration "1h\"q\\")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().message(), c.want);
  }
}

// Texts of digits, dots, signs, units and stray bytes, of every length up
// to a few thousand bytes, with long runs of one digit among them.
std::vector<std::string> RandomDurationTexts(size_t n, uint64_t seed) {
  // The long numbers sit at the parser's limits: a tenth of 2^63 rounded down, 2^63 itself, and
  // the whole hours that fit in 2^63 ns.
  static const char* kPieces[] = {"0", "1", "9", "5", ".", "-", "+", "h", "m", "s", "ms", "ns",
                                  "us", "\xC2\xB5s", "\xCE\xBCs", "\xC2", "\0", " ", "e", "\xff",
                                  "922337203685477580", "9223372036854775808", "2562047"};
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  for (size_t k = 0; k < n; ++k) {
    std::string t;
    // Every tenth text may have up to 399 pieces, the others up to 11. A draw of 0 gives the empty
    // text.
    size_t pieces = rng() % (k % 10 == 0 ? 400 : 12);
    for (size_t i = 0; i < pieces; ++i) {
      // About one piece in 16 is a run of up to 599 zeros or nines, long enough to push the scale
      // of a fraction past the range of a double.
      if (rng() % 16 == 0) {
        t.append(rng() % 600, "09"[rng() % 2]);
      } else if (rng() % 64 == 0) {
        t.push_back(static_cast<char>(rng() % 256));
      } else {
        t += kPieces[rng() % std::size(kPieces)];
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

TEST(Duration, AnyTextGivesADurationOrAnError) {
  for (const std::string& t : RandomDurationTexts(20000, 7)) {
    auto d = ParseDuration(t);
    if (!d.ok()) {
      ASSERT_TRUE(d.error().message().starts_with("time: ")) << d.error().message();
    }
  }
}

// Go's time.ParseDuration itself, from the program under testdata/, run
// without a network; it reads hex-encoded texts, one a line.
TEST(Duration, ReadsAsGoDoes) {
  const std::string bin = VENNIC_GODURATION_BIN;
  if (bin.empty() || ::access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << "no Go toolchain in this build";
  std::vector<std::string> texts = RandomDurationTexts(20000, 11);
  for (const char* t : {"1.0000010000000000000000001h", "0.30000000000000000000001ms", "1.1h", "2h45m",
                        "-2562047h47m16.854775808s", "2562047h47m16.854775808s", "", "0", ".", "1"}) {
    texts.push_back(t);
  }
  // Sweeps each length over the points where reading changes: 19 digits, where a fraction or whole
  // number outgrows 63 bits, and 308, where the scale nears the end of a double. Eighteen nines
  // still read as nanoseconds; nineteen are refused.
  for (int digits = 1; digits <= 330; ++digits) {
    texts.push_back("0." + std::string(digits, '0') + "7h");
    texts.push_back("1." + std::string(digits, '3') + "m");
    texts.push_back(std::string(digits, '9') + "ns");
  }
  std::string input;
  static constexpr char kHex[] = "0123456789abcdef";
  for (const std::string& t : texts) {
    // Hex keeps a newline or NUL inside a text from breaking the one-text-a-line form. An empty
    // text becomes an empty line and still gets its answer.
    for (unsigned char c : t) input += {kHex[c >> 4], kHex[c & 0xF]};
    input += '\n';
  }
  StringReader in(std::move(input));
  run::Command cmd{.args = {"unshare", "-n", bin}, .input = &in, .capture = run::Capture::kSeparate};
  run::Outcome out = run::Execute(cmd);
  // Creating a network namespace can be refused to an ordinary user, which says nothing about
  // durations, so that skips. A failure that does not mention unshare goes on to fail the test.
  if (!out.status.ok() && out.err.find("unshare") != std::string::npos) {
    GTEST_SKIP() << "cannot cut the network: " << out.err;
  }
  ASSERT_TRUE(out.status.ok()) << out.status.error().message() << ": " << out.err;
  std::vector<std::string> lines;
  // Takes only lines that end in a newline. A cut-off last line is dropped and shows up in the
  // count below.
  for (size_t pos = 0, nl; (nl = out.out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(out.out.substr(pos, nl - pos));
  }
  // Answers are matched to texts by position, so the counts must agree before lines[i] is read.
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    auto d = ParseDuration(texts[i]);
    // Holds the count or the full error text, so a different message fails as surely as a
    // different value.
    std::string ours = d.ok() ? "ok " + std::to_string(d->count()) : "err " + d.error().message();
    ASSERT_EQ(ours, lines[i]) << "text " << Quote(texts[i]).substr(0, 300);
  }
}

TEST(Duration, EveryFormattedDurationReadsBack) {
  std::vector<int64_t> values = {0, 1, -1, 999, 1000, 1001, 999999, 1000000, 32397, 999999999,
                                 1000000000, 59999999999, 60000000000, 3599999999999, 3600000000000,
                                 INT64_MAX, INT64_MIN, INT64_MIN + 1};
  // The bound stops p before multiplying by 10 could overflow: the last p used is 10^17, and p * 3
  // + 7 still fits.
  for (int64_t p = 1; p <= INT64_MAX / 10; p *= 10) {
    for (int64_t v : {p - 1, p, p + 1, p * 3 + 7}) values.insert(values.end(), {v, -v});
  }
  // Values of every magnitude, from a fixed seed.
  std::mt19937_64 rng(20);
  for (int i = 0; i < 20000; ++i) {
    // The first shift clears the sign bit, so v is never negative and -v cannot overflow. The
    // second, by 0 to 62, spreads the values over all bit lengths. INT64_MIN has no positive twin
    // and is listed by hand above.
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
