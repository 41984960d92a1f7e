/*
 * Tables of paths and their cleaned forms, with a few checks of DirOf; a failing row prints its
 * input.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace vennic {
namespace {

TEST(CleanPath, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},         {"/", "/"},           {"a//b/", "a/b"},  {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},   {"../a/..", ".."},    {"a/..", "."},     {"/run/vennic/", "/run/vennic"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(DirOf("/run/vennic/node/app/vennic.sock"), "/run/vennic/node/app");
  EXPECT_EQ(DirOf("vennic.sock"), ".");
  EXPECT_EQ(DirOf("/vennic.sock"), "/");
}

TEST(CleanAbsolutePath, Table) {
  // The a and b are pushed, two ".." pop them again, and the third finds nothing left and is
  // dropped at the root.
  EXPECT_EQ(CleanAbsolutePath("/a/./b/../../.."), "/");
  EXPECT_EQ(CleanAbsolutePath("//a//b/"), "/a/b");
  EXPECT_EQ(CleanAbsolutePath("/"), "/");
}

// The relative rows show the difference from CleanPath: "" gives "/" instead of ".", and ".."
// gives "/" instead of staying as it is.
TEST(CleanAbsolutePath, CleansAsIfRooted) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},   {"..", "/"},           {"a/../..", "/"}, {"a//b/", "/a/b"},
      {"/", "/"},  {"/api/./x/../y", "/api/y"}, {"//api", "/api"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanAbsolutePath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vennic
