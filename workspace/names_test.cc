/*
 * Compares the names, uids and parsed home paths with literal values, so a change of format shows
 * up as a failure.
 */
#include "workspace/names.h"

#include <gtest/gtest.h>

namespace vennic::workspace {
namespace {

TEST(Names, Table) {
  EXPECT_EQ(ContainerName("0a1b2c3d4e5f"), "vennic-app-0a1b2c3d4e5f");
  EXPECT_EQ(UnitName("0a1b2c3d4e5f"), "vennic-app@0a1b2c3d4e5f");
  EXPECT_EQ(UIDFor(10000), 1000000);
  EXPECT_EQ(UIDFor(10001), 1065536);
  // Two ports up means two full ranges: 1000000 + 131072 = 1131072.
  EXPECT_EQ(UIDFor(10002), 1000000 + 2 * 65536);
}

TEST(IDFromHomeDir, Table) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/x/apps/abc/home/app/", "abc"},
      {"/x/apps/abc/home/app", "abc"},
      {"/srv/abc", "abc"},
      {"/home/app", "."},
      {"/x/apps/abc/home/app2", "app2"},
      {"/x//apps/./abc/../abc/home/app", "abc"},
      {"", "."},
      {"/", "/"},
  };
  // The path is printed because a failing row has no other label.
  for (const auto& c : cases) EXPECT_EQ(IDFromHomeDir(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace vennic::workspace
