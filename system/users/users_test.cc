#include "system/users/users.h"

#include <gtest/gtest.h>

namespace vennic::users {
namespace {

TEST(UID, KnownAndUnknownNames) {
  struct Case {
    std::string name;
    int want;
  };
  for (const auto& c : std::vector<Case>{
           {"root", 0},
           {"no-such-account-vennic", -1},
           {"", -1},
           {std::string("root\0x", 6), -1},
       }) {
    EXPECT_EQ(UID(c.name), c.want) << c.name;
  }
}

TEST(Lookup, UsersAndGroups) {
  auto root = LookupUser("root");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->uid, 0);
  EXPECT_EQ(root->gid, 0);
  EXPECT_EQ(root->home, "/root");
  EXPECT_FALSE(LookupUser("no-such-account-vennic"));
  ASSERT_TRUE(LookupUserID(0));
  EXPECT_EQ(LookupUserID(0)->name, "root");
  EXPECT_FALSE(LookupUserID(-1));
  EXPECT_FALSE(LookupUserID(4294967295));
  auto g = LookupGroupID(0);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, "root");
  EXPECT_EQ(LookupGroup("root")->gid, 0);
  EXPECT_FALSE(LookupGroup("no-such-group-vennic"));
  EXPECT_FALSE(LookupGroupID(-1));
}

// An id outside uid_t/gid_t is no account, not the id it would be cut to
// (2^32 is not root, 2^32+1 not id 1).
TEST(Lookup, OutOfRangeIDsAreNotFound) {
  for (int64_t id : {int64_t{4294967295}, int64_t{1} << 32, (int64_t{1} << 32) + 1}) {
    EXPECT_FALSE(LookupUserID(id)) << id;
    EXPECT_FALSE(LookupGroupID(id)) << id;
  }
}

}  // namespace
}  // namespace vennic::users
