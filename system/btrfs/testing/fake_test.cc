// Tests of the btrfs fake itself.

#include "system/btrfs/testing/fake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vennic::btrfs {
namespace {

using ::testing::ElementsAre;

// Follows one base from creation to its copy in another directory. The order matters: Send refuses
// a subvolume that is not read-only, and the stamp fixes the UUID that the copy is later known by.
TEST(FakeBtrfs, SubvolumesTravelAndKeepTheirIdentity) {
  FakeBtrfs b;
  ASSERT_TRUE(b.CreateSubvolume("/apps/.bases/x.tmp").ok());
  ASSERT_TRUE(b.SetReadOnly("/apps/.bases/x.tmp", true).ok());
  ASSERT_TRUE(b.StampReceivedUUID("/apps/.bases/x.tmp").ok());
  ASSERT_TRUE(b.MoveSubvolume("/apps/.bases/x.tmp", "/apps/.bases/x").ok());
  // Read after the move, so a move that gave the subvolume a new identity would not match the
  // received UUID stamped before it.
  auto uuid = *b.SubvolumeUUID("/apps/.bases/x");
  EXPECT_EQ(*b.SubvolumeReceivedUUID("/apps/.bases/x"), uuid);

  StringWriter stream;
  ASSERT_TRUE(b.Send(Context(), "/apps/.bases/x", stream).ok());
  StringReader in(stream.data());
  ASSERT_TRUE(b.Receive(Context(), "/apps/.recvbases", in).ok());
  EXPECT_EQ(*b.SubvolumeReceivedUUID("/apps/.recvbases/x"), uuid);
  // The copy carries the sender's UUID, which differs from its own, so it must not be restamped.
  EXPECT_FALSE(b.StampReceivedUUID("/apps/.recvbases/x").ok());
  // The target path is still taken by the original.
  EXPECT_FALSE(b.MoveSubvolume("/apps/.recvbases/x", "/apps/.bases/x").ok());
}

TEST(FakeBtrfs, QuotaGroupsAndInjectedFailures) {
  FakeBtrfs b;
  ASSERT_TRUE(b.CreateSubvolume("/apps/a").ok());
  // The group that CreateSubvolume made for the subvolume, "0/256" in a new fake.
  std::string member = "0/" + *b.RootID("/apps/a");
  ASSERT_TRUE(b.QgroupCreate("/apps", "1/7").ok());
  ASSERT_TRUE(b.QgroupAssign("/apps", member, "1/7").ok());
  ASSERT_TRUE(b.QgroupLimitExclusive("/apps", "1/7", 2048).ok());
  EXPECT_EQ(b.Limit("1/7"), 2048);
  // The member assigned above keeps the group busy. QgroupDestroy below removes it regardless.
  EXPECT_FALSE(b.QgroupTryDestroy("/apps", "1/7").ok());
  EXPECT_THAT(*b.ListBudgetGroups("/apps"), ElementsAre("1/7"));
  ASSERT_TRUE(b.QgroupDestroy("/apps", "1/7").ok());
  EXPECT_TRUE(b.ListBudgetGroups("/apps")->empty());

  // The queued failure is used up by the first delete. The second succeeds, which also shows that
  // the failed one left the subvolume in place.
  b.FailNext("DeleteSubvolume", Error::New("ERROR: busy"));
  EXPECT_EQ(b.DeleteSubvolume("/apps/a").error().message(), "ERROR: busy");
  EXPECT_TRUE(b.DeleteSubvolume("/apps/a").ok());
  EXPECT_EQ(b.Calls().back(), "DeleteSubvolume /apps/a");
}

// In front of another adapter: every call reaches the inner one unless the
// hook answers for it, whatever its result type.
TEST(FakeBtrfs, InFrontOfAnotherAdapterTheHookSeesEveryCall) {
  FakeBtrfs inner;
  // Set on the inner fake, because the outer one forwards the question and never reads its own
  // usage.
  inner.SetUsageKB("1/7", 5);
  CallFailures failures("/apps");
  FakeBtrfs hooked(inner, failures.Hook());
  // Prefixes are matched against paths relative to "/apps". "IsBtrfs" has no argument, so it
  // matches that call for any path, once.
  failures.Set({"Snapshot a b", "IsBtrfs"});

  ASSERT_TRUE(hooked.CreateSubvolume("/apps/a").ok());
  EXPECT_TRUE(inner.Get("/apps/a").has_value());
  auto failed = hooked.Snapshot("/apps/a", "/apps/b", true, "1/7");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Snapshot failed: injected");
  EXPECT_FALSE(inner.Get("/apps/b").has_value());
  // The first call uses up the prefix and gets false; the second reaches the inner fake, which
  // answers true.
  EXPECT_FALSE(hooked.IsBtrfs("/apps"));
  EXPECT_TRUE(hooked.IsBtrfs("/apps"));
  EXPECT_EQ(hooked.ExclusiveUsageKB("/apps", "1/7"), 5);
  EXPECT_EQ(*hooked.RootID("/apps/a"), *inner.RootID("/apps/a"));

  // "/apps" itself stays whole, as only the root with a slash after it is cut.
  EXPECT_THAT(failures.Take(),
              ElementsAre("CreateSubvolume a", "Snapshot a b ro 1/7", "IsBtrfs /apps",
                          "IsBtrfs /apps", "ExclusiveUsageKB /apps 1/7", "RootID a"));
  EXPECT_THAT(hooked.Calls(), ElementsAre("CreateSubvolume /apps/a", "Snapshot /apps/a /apps/b ro 1/7",
                                          "IsBtrfs /apps", "IsBtrfs /apps",
                                          "ExclusiveUsageKB /apps 1/7", "RootID /apps/a"));
  // The injected Snapshot and the first IsBtrfs never got here. RootID appears twice because the
  // test also asked the inner fake directly.
  EXPECT_THAT(inner.Calls(), ElementsAre("CreateSubvolume /apps/a", "IsBtrfs /apps",
                                         "ExclusiveUsageKB /apps 1/7", "RootID /apps/a",
                                         "RootID /apps/a"));
}

TEST(FakeBtrfs, OnDiskSnapshotsCopyFiles) {
  // The process id keeps test runs at the same time out of each other's directories.
  auto dir = std::filesystem::temp_directory_path() / ("vennic-fake-btrfs-" + std::to_string(getpid()));
  FakeBtrfs b(true);
  ASSERT_TRUE(b.CreateSubvolume((dir / "app").string()).ok());
  std::ofstream((dir / "app" / "f").string()) << "data";
  ASSERT_TRUE(b.Snapshot((dir / "app").string(), (dir / "snap").string(), true, "").ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "snap" / "f"));
  ASSERT_TRUE(b.DeleteSubvolume((dir / "app").string()).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "app"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vennic::btrfs
