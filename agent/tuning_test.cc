/*
 * Checks the two halves of the tuning separately: the entries chosen for a given limit and
 * environment, and the limit read from a file's text. Both run through tables of cases, with the
 * file rewritten for each one.
 */
#include "agent/tuning.h"

#include <gtest/gtest.h>

#include "agent/testing/process.h"

namespace vennic::agent {
namespace {

using V = std::vector<std::string>;
constexpr int64_t kMiB = 1024 * 1024;

// 805306368 is exactly 768 MiB, the last limit that is tuned, and one byte more gives nothing. The
// order of the wanted entries counts, as whole vectors are compared.
TEST(GoBuildTuning, Cases) {
  struct Case {
    int64_t limit;
    V env;
    V want;
  } cases[] = {
      {0, {}, {}},
      {-1, {}, {}},
      {805306369, {}, {}},
      {805306368, {}, {"GOFLAGS=-p=1", "GOGC=30", "GOMEMLIMIT=614MiB"}},
      {512 * kMiB, {"PATH=/bin"}, {"GOFLAGS=-p=1", "GOGC=30", "GOMEMLIMIT=409MiB"}},
      {64 * kMiB, {}, {"GOFLAGS=-p=1", "GOGC=30", "GOMEMLIMIT=64MiB"}},
      {1, {}, {"GOFLAGS=-p=1", "GOGC=30", "GOMEMLIMIT=64MiB"}},
      {512 * kMiB, {"GOGC=100"}, {"GOFLAGS=-p=1", "GOMEMLIMIT=409MiB"}},
      {512 * kMiB, {"GOFLAGS=", "GOMEMLIMIT=1GiB"}, {"GOGC=30"}},
      {512 * kMiB, {"=GOGC", "GOGC"}, {"GOFLAGS=-p=1", "GOGC=30", "GOMEMLIMIT=409MiB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // An empty "GOFLAGS=" still suppresses our entry, whereas "=GOGC" and a bare "GOGC" do not.
    EXPECT_EQ(GoBuildTuning(c.limit, c.env), c.want);
  }
}

TEST(ContainerMemLimitBytes, ReadsTheCgroupFile) {
  testing::TempDir dir;
  std::string f = dir.Join("memory.max");
  struct Case { const char* content; int64_t want; } cases[] = {
      {"max\n", 0}, {"805306368\n", 805306368}, {"  536870912 ", 536870912}, {"12k", 0}, {"", 0}};
  for (const Case& c : cases) {
    testing::WriteFile(f, c.content);
    EXPECT_EQ(ContainerMemLimitBytes(f), c.want) << c.content;
  }
  EXPECT_EQ(ContainerMemLimitBytes(dir.Join("missing")), 0);
}

}  // namespace
}  // namespace vennic::agent
