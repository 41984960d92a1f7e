// Tests of the account fake itself.

#include "system/unixuser/testing/fake.h"

#include <gtest/gtest.h>

namespace vennic::unixuser {
namespace {

TEST(FakeService, KeepsAccountsAndRecordsCalls) {
  FakeService fake;
  ASSERT_TRUE(fake.Create("app1", "/apps/a1/home/app", 1065536).ok());
  // Refused for its name alone, as uid 1 is free; the refused call is recorded too.
  EXPECT_FALSE(fake.Create("app1", "/x", 1).ok());
  fake.Add("other", {"/home/other", 1000, 1000, false});
  EXPECT_TRUE(fake.Exists("app1"));
  EXPECT_EQ(*fake.LookupIDs("app1"), (IDs{1065536, 1065536}));
  // "other" was added with app set to false, so List leaves it out.
  EXPECT_EQ(*fake.List(), (std::vector<Account>{{"app1", "/apps/a1/home/app"}}));
  ASSERT_TRUE(fake.Rename("app1", "app2").ok());
  EXPECT_EQ(fake.Home("app2"), "/apps/a1/home/app");
  fake.FailNext("Delete", Error::New("userdel --remove app2 failed: exit status 8: busy"));
  // The scripted failure leaves the account in place and is used up, so the same call succeeds on
  // the next line.
  EXPECT_FALSE(fake.Delete("app2").ok());
  EXPECT_TRUE(fake.Delete("app2").ok());
  EXPECT_FALSE(fake.Exists("app2"));
  ASSERT_TRUE(fake.WriteSkeleton("/h", {{"a", "1"}}).ok());
  EXPECT_EQ(fake.skeletons().at("/h").at("a"), "1");
  auto calls = fake.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], (FakeService::Call{"Create", {"app1", "/apps/a1/home/app", "1065536"}}));
  // Reading skeletons() and calls() is not recorded, which leaves WriteSkeleton as the last call.
  EXPECT_EQ(calls.back(), (FakeService::Call{"WriteSkeleton", {"/h", "a"}}));
}

}  // namespace
}  // namespace vennic::unixuser
