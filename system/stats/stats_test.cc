/*
 * Tests the parsers and the arithmetic with literal input, then Measure against files in testdata,
 * the live host and paths that do not exist, and last the fake. Failing parses are compared by
 * their exact message, so rewording an error in the parsers breaks these tests. The testdata paths
 * are relative, so the working directory must be the one that holds them.
 */
#include "system/stats/stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "system/stats/testing/fake.h"

namespace vennic::stats {
namespace {

TEST(ParseMeminfo, Cases) {
  struct Case {
    std::string name, text;
    int64_t total, used;
    std::string error;
  };
  std::vector<Case> cases = {
      {"each figure is truncated before the subtraction", "MemTotal: 1025 kB\nMemAvailable: 1023 kB\n", 1, 1, ""},
      {"typical", "MemTotal:        8048127 kB\nMemFree:  100 kB\nMemAvailable:    3976127 kB\n", 7859, 7859 - 3882, ""},
      {"no available figure", "MemTotal: 2048000 kB\n", 2000, 2000, ""},
      {"lines that do not parse are skipped", "junk\nMemTotal: 4096 kB\nMemAvailable: lots kB\nBuffers: 1 kB\n", 4, 4, ""},
      {"no total", "MemFree: 1 kB\nMemAvailable: 1 kB\n", 0, 0, "no MemTotal in meminfo"},
      {"empty", "", 0, 0, "no MemTotal in meminfo"},
  };
  // A case with an error text must fail with exactly that text, and its figures are not looked at.
  // An empty text means the parse must succeed.
  for (const auto& c : cases) {
    auto m = ParseMeminfo(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_EQ(m.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(m.ok()) << c.name;
    EXPECT_EQ(m->total_mb, c.total) << c.name;
    EXPECT_EQ(m->used_mb, c.used) << c.name;
  }
}

TEST(ParseLoadavg, Cases) {
  EXPECT_DOUBLE_EQ(*ParseLoadavg("0.52 0.58 0.59 1/467 12345\n"), 0.52);
  EXPECT_EQ(ParseLoadavg("").error().message(), "empty loadavg");
  EXPECT_EQ(ParseLoadavg("\n").error().message(), "empty loadavg");
  // A number alone is refused, because the parser wants a blank after the first field.
  EXPECT_EQ(ParseLoadavg("1.5\n").error().message(), "cannot parse loadavg \"1.5\"");
  EXPECT_EQ(ParseLoadavg("x 1 2\n").error().message(), "cannot parse loadavg \"x 1 2\"");
}

TEST(DiskFromBlocks, Cases) {
  struct Case {
    uint64_t bsize, blocks, avail;
    int64_t total, used;
  };
  // In the first row 1000000 blocks of 4 KiB are 3906.25 MiB, and the 750000 used ones are
  // 2929.69, both cut to whole MiB. The second and third rows take the branch for blocks of 1 MiB
  // or more.
  for (const auto& c : std::vector<Case>{{4096, 1000000, 250000, 3906, 2929},
                                         {2 * 1024 * 1024, 10, 4, 20, 12},
                                         {1024 * 1024 + 1, 10, 0, 10, 10},
                                         {512, 4096, 4096, 2, 0},
                                         {4096, 0, 0, 0, 0}}) {
    Disk d = DiskFromBlocks(c.bsize, c.blocks, c.avail);
    EXPECT_EQ(d.total_mb, c.total) << c.bsize << " " << c.blocks;
    EXPECT_EQ(d.used_mb, c.used) << c.bsize << " " << c.blocks;
  }
}

TEST(Stats, PercentagesAndKnown) {
  Stats s;
  EXPECT_FALSE(s.Known());
  EXPECT_EQ(s.MemoryPercent(), 0);
  EXPECT_EQ(s.DiskPercent(), 0);
  s.memory_used_mb = 3930;
  s.memory_total_mb = 7859;
  // 3930 of 7859 is 50.006 percent, cut to 50.
  EXPECT_EQ(s.MemoryPercent(), 50);
  EXPECT_TRUE(s.Known());
  Stats d;
  d.disk_used_mb = 2929;
  d.disk_total_mb = 3906;
  EXPECT_EQ(d.DiskPercent(), 74);
  EXPECT_TRUE(d.Known());
}

TEST(Stats, JSON) {
  Stats s;
  // Figures of 0 are written, while the empty hostname leaves no key.
  EXPECT_EQ(DumpJSON(s.ToJSON()),
            "{\"memory_used_mb\":0,\"memory_total_mb\":0,\"disk_used_mb\":0,\"disk_total_mb\":0,\"load1\":0.0,"
            "\"cpu_count\":0}");
  // The values are matched by position, so this line depends on the order of the fields in Stats.
  s = Stats{3930, 7859, 2929, 3906, 0.5, 8, "node1"};
  std::string text = DumpJSON(s.ToJSON());
  EXPECT_EQ(text,
            "{\"memory_used_mb\":3930,\"memory_total_mb\":7859,\"disk_used_mb\":2929,\"disk_total_mb\":3906,"
            "\"load1\":0.5,\"cpu_count\":8,\"hostname\":\"node1\"}");
  auto back = Stats::FromJSON(*ParseJSON(text));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
  // A value of the wrong type fails the whole read instead of leaving load1 at 0.
  EXPECT_FALSE(Stats::FromJSON(*ParseJSON("{\"load1\":\"high\"}")).ok());
}

TEST(Measure, ReadsTheHost) {
  Service svc({"testdata/meminfo.txt", "testdata/loadavg.txt"});
  Stats s = svc.Measure("/tmp");
  EXPECT_EQ(s.memory_total_mb, 24682120 / 1024);
  // Dividing before subtracting mirrors ParseMeminfo: 24103 - 23203 is 900, whereas subtracting
  // first would give 899.
  EXPECT_EQ(s.memory_used_mb, 24682120 / 1024 - 23760576 / 1024);
  EXPECT_DOUBLE_EQ(s.load1, 6.41);
  // Disk and CPU figures come from the machine running the test, so only their bounds can be
  // checked.
  EXPECT_GT(s.disk_total_mb, 0);
  EXPECT_GE(s.disk_total_mb, s.disk_used_mb);
  EXPECT_GT(s.cpu_count, 0);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(s.hostname, host);

  // The live files parse too.
  Stats live = Service().Measure("/");
  EXPECT_GT(live.memory_total_mb, 0);
  EXPECT_TRUE(live.Known());
}

TEST(Measure, WhatCannotBeReadStaysZero) {
  Service svc({"/no/such/meminfo", "/no/such/loadavg"});
  Stats s = svc.Measure("/no/such/apps");
  EXPECT_EQ(s.memory_total_mb, 0);
  EXPECT_EQ(s.memory_used_mb, 0);
  EXPECT_EQ(s.disk_total_mb, 0);
  EXPECT_EQ(s.disk_used_mb, 0);
  EXPECT_EQ(s.load1, 0);
  EXPECT_FALSE(s.Known());
  // The CPU count does not come from the paths given to the service, so it is set even here.
  EXPECT_GT(s.cpu_count, 0);
}

TEST(FakeService, AnswersAndRecords) {
  FakeService fake(Stats{1, 2, 3, 4, 0.5, 2, "h"});
  EXPECT_EQ(fake.Measure("/apps").memory_total_mb, 2);
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"/apps"}));
}

}  // namespace
}  // namespace vennic::stats
