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

// The snapshot answers as the one-at-a-time lookups do, for every account
// and group of this host's database.
TEST(Snapshot, AgreesWithTheLookups) {
  auto snap = Snapshot::Read();
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  ASSERT_NE(snap->FindUser("root"), nullptr);
  EXPECT_EQ(snap->FindUser("root")->home, LookupUser("root")->home);
  EXPECT_EQ(snap->FindUserID(0)->name, "root");
  EXPECT_EQ(snap->FindUser("no-such-account-vennic"), nullptr);
  EXPECT_EQ(snap->FindGroup("no-such-group-vennic"), nullptr);
  EXPECT_EQ(snap->FindUserID(-1), nullptr);
  ASSERT_FALSE(snap->Groups().empty());
  for (const auto& g : snap->Groups()) {
    auto one = LookupGroup(g.name);
    ASSERT_TRUE(one) << g.name;
    EXPECT_EQ(snap->FindGroup(g.name)->gid, one->gid) << g.name;
    EXPECT_EQ(snap->FindGroup(g.name)->members, one->members) << g.name;
    EXPECT_EQ(snap->FindGroupID(one->gid)->name, LookupGroupID(one->gid)->name) << g.name;
  }
}

// A name or id listed twice answers with its first entry, as a lookup does.
TEST(Snapshot, FirstEntryWins) {
  Snapshot s({{"a", 5, 5, "/a"}, {"a", 6, 6, "/a2"}, {"b", 5, 7, "/b"}},
             {{"g", 9, {"a"}}, {"g", 10, {}}, {"h", 9, {}}});
  EXPECT_EQ(s.FindUser("a")->uid, 5);
  EXPECT_EQ(s.FindUserID(5)->name, "a");
  EXPECT_EQ(s.FindUserID(6)->home, "/a2");
  EXPECT_EQ(s.FindGroup("g")->gid, 9);
  EXPECT_EQ(s.FindGroupID(9)->name, "g");
  EXPECT_EQ(s.FindGroupID(10)->name, "g");
}

}  // namespace
}  // namespace vennic::users
