// Budgets, provisioning and teardown against real btrfs simple quotas on a
// loop device in a private mount namespace; accounts, keys, units and the
// firewall are the fakes.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "node/machine.h"
#include "node/testing/realbtrfs.h"
#include "store/store.h"
#include "system/btrfs/btrfs.h"
#include "system/nftables/testing/fake.h"
#include "system/podman/testing/fake.h"
#include "system/run/runner.h"
#include "system/run/testing/fake.h"
#include "system/ssh/testing/fake.h"
#include "system/systemd/testing/fake.h"
#include "system/unixuser/testing/fake.h"
#include "workspace/recipe.h"
#include "workspace/testing/btrfs.h"

namespace vennic::node {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Port 10001 and uid 1065536 belong together in these tests: provisioning an app on that port uses
// the group "1/1065536", and the shop's account is given the same uid.
class RealBudgetTest : public RealBtrfsMachine {
 protected:
  void SetUp() override {
    RealBtrfsMachine::SetUp();
    // A skip in the base returns only from the base's own SetUp, so it has to be checked before
    // the members are used.
    if (IsSkipped()) return;
    Status sq = btrfs_->EnsureSimpleQuota(apps_);
    if (!sq.ok() && (sq.error().Errno() == EINVAL || sq.error().Errno() == ENOTTY)) {
      GTEST_SKIP() << "this kernel has no simple quotas: " << sq.error().message();
    }
    ASSERT_TRUE(sq.ok()) << sq.error().message();
    Machine::BudgetTiming timing;
    // The gentle destroy retries every 100 ms for up to 20 s, about 200 tries at most, which gives
    // the real cleaner time to empty the group.
    timing.destroy_limit = std::chrono::seconds(20);
    timing.destroy_pause = std::chrono::milliseconds(100);
    machine_->TEST_SetBudgetTiming(timing);
  }

  std::string AddApp(const std::string& name, int64_t port) {
    store::App a;
    a.name = name;
    a.port = port;
    // EXPECT, since ASSERT cannot be used in a function that returns a value. The store fills in
    // a.id, which names the app's subvolume.
    EXPECT_TRUE(store_->AddApp(&a).ok());
    return a.id;
  }

  // The app "shop" (port 10001) with its subvolume and account; gives the
  // subvolume.
  std::string AddShop() {
    const std::string sub = apps_ + "/" + AddApp("shop", 10001);
    EXPECT_TRUE(btrfs_->CreateSubvolume(sub).ok());
    // The budget group is derived from the account's uid, so without this entry SetDiskLimit would
    // only log a warning and make no group.
    users_->Add("shop", {.home = sub + "/home/app", .uid = 1065536, .gid = 1065536});
    return sub;
  }

  std::vector<std::string> Groups() {
    auto g = btrfs_->ListQgroups(apps_);
    return g.ok() ? *g : std::vector<std::string>{};
  }

  // Writes 1 MiB chunks with a sync after each, up to mib; the error that
  // stopped it (0 when all were written).
  int Fill(const std::string& path, int mib) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    std::string chunk(1 << 20, 'x');
    int err = 0;
    for (int i = 0; i < mib && err == 0; ++i) {
      // k is a multiple of 4096, so its low byte is 0 and each block is stamped with i alone: for
      // i = 3 and k = 8192 the sum 8195 is cast to 3. Successive chunks thus differ.
      for (size_t k = 0; k < chunk.size(); k += 4096) chunk[k] = static_cast<char>(i + k);
      // Either call can report the limit, so both are checked; the first error ends the loop.
      if (::write(fd, chunk.data(), chunk.size()) < 0 || ::fsync(fd) != 0) err = errno;
    }
    ::close(fd);
    // The error was stored before the close, which could change errno.
    return err;
  }

  // Commits, which wakes the cleaner, and waits until it has dropped every
  // deleted subvolume.
  void CleanDeleted() {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(runner_.Run({"btrfs", "filesystem", "sync", apps_}).ok());
    ASSERT_TRUE(runner_.Run({"btrfs", "subvolume", "sync", apps_}).ok());
  }

  // A read-only base of the current workspace image, as an export leaves it.
  void MakeBase() {
    std::string base = machine_->TEST_Workspace().BasePath(workspace::ImageTag());
    fs::create_directories(machine_->TEST_Workspace().BasesDir());
    ASSERT_TRUE(btrfs_->CreateSubvolume(base).ok());
    // Must come before the base turns read-only, after which it refuses new directories.
    fs::create_directories(base + "/home");
    ASSERT_TRUE(btrfs_->SetReadOnly(base, true).ok());
  }

};

TEST_F(RealBudgetTest, CreatesAssignsCapsAndDestroysGently) {
  const std::string sub = AddShop();

  // The first call for this app creates the group, assigns the subvolume to it and caps it, so the
  // 32 MiB write below is stopped early.
  machine_->SetDiskLimit("shop", 4);
  EXPECT_THAT(Groups(), Contains("1/1065536"));
  EXPECT_EQ(Fill(sub + "/big", 32), EDQUOT) << "the 4 MiB cap was not enforced";
  auto kb = machine_->TEST_MeasureDiskKB("shop");
  ASSERT_TRUE(kb.ok()) << kb.error().message();
  // More than 1 MiB in the group shows that the subvolume's data is charged there, not merely that
  // the group exists.
  EXPECT_GT(*kb, 1024);

  // Raising the limit lets the app write again.
  machine_->SetDiskLimit("shop", 64);
  fs::remove(sub + "/big");
  // 8 MiB is above the old cap and below the new one, so the write passes only if the cap was
  // replaced.
  EXPECT_EQ(Fill(sub + "/big", 8), 0);

  // Once the subvolume is gone (the cleaner has dropped it, which a commit
  // does) the budget empties and is destroyed.
  ASSERT_TRUE(btrfs_->DeleteSubvolume(sub).ok());
  CleanDeleted();
  workspace::LogCapture logs;
  machine_->TEST_DestroyBudgetGently(1065536);
  EXPECT_THAT(Groups(), Not(Contains("1/1065536"))) << logs.Text();
}

TEST_F(RealBudgetTest, SweepDestroysOnlyWhatNobodyNeeds) {
  const std::string sub = AddShop();
  // A limit of 0 still makes a budget: DiskBudgetMB turns it into 2048 MB.
  machine_->SetDiskLimit("shop", 0);
  const std::string live = "0/" + *btrfs_->RootID(sub);

  ASSERT_TRUE(btrfs_->CreateSubvolume(apps_ + "/gone").ok());
  // The id is looked up through the path, so it has to be taken before the delete.
  const std::string gone = "0/" + *btrfs_->RootID(apps_ + "/gone");
  ASSERT_TRUE(btrfs_->DeleteSubvolume(apps_ + "/gone").ok());
  CleanDeleted();
  ASSERT_TRUE(btrfs_->QgroupCreate(apps_, "1/2000000").ok());  // nobody's budget

  // A "0/" group without a live subvolume needs no second look. The unowned "1/2000000" is only
  // noted, with its claim count of 0; the next sweep finds the same count and destroys it. The
  // shop's group stays because its account's uid makes it wanted.
  machine_->TEST_SweepStaleQgroups();
  auto groups = Groups();
  EXPECT_THAT(groups, Contains(live));
  EXPECT_THAT(groups, Contains("1/1065536"));
  EXPECT_THAT(groups, Not(Contains(gone)));
  EXPECT_THAT(groups, Contains("1/2000000")) << "a budget goes on the second sweep";
  machine_->TEST_SweepStaleQgroups();
  groups = Groups();
  EXPECT_THAT(groups, Not(Contains("1/2000000")));
  EXPECT_THAT(groups, Contains("1/1065536"));
  EXPECT_THAT(groups, Contains(live));
}

TEST_F(RealBudgetTest, AFailedProvisioningLeavesOnlyTheBudget) {
  MakeBase();
  api::ProvisionSpec spec;
  spec.id = "0123456789ab";
  spec.name = "web";
  spec.port = 10001;
  // Makes the account step fail. The budget has been created by then, which is why its group is
  // still there at the end.
  users_->FailNext("Create", Error::New("useradd failed"));
  auto before = fs::directory_iterator(apps_);
  std::set<std::string> names_before;
  for (const auto& e : before) names_before.insert(e.path().filename().string());

  auto st = machine_->Provision(spec);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "cannot create user web: useradd failed");
  std::set<std::string> names_after;
  for (const auto& e : fs::directory_iterator(apps_)) names_after.insert(e.path().filename().string());
  EXPECT_EQ(names_after, names_before);
  auto ids = btrfs_->SubvolumeIDs(apps_);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 1u) << "only the base is left";
  EXPECT_THAT(Groups(), Contains("1/1065536")) << "the budget is left to the quota sweep";
}

TEST_F(RealBudgetTest, ProvisionAndTeardownOnTheRealFileSystem) {
  MakeBase();
  api::ProvisionSpec spec;
  spec.id = "0123456789ab";
  spec.name = "web";
  spec.port = 10001;
  spec.disk_mb = 3;
  auto st = machine_->Provision(spec);
  ASSERT_TRUE(st.ok()) << st.error().message();
  const std::string sub = apps_ + "/" + spec.id;
  EXPECT_EQ(Fill(sub + "/home/app/big", 32), EDQUOT) << "the new app is not in its capped budget";

  fs::create_directories(apps_ + "/.snapshots/" + spec.id);
  ASSERT_TRUE(
      btrfs_->Snapshot(sub, apps_ + "/.snapshots/" + spec.id + "/20261216-061300-manual-a1b2c3", true, "")
          .ok());

  api::DeprovisionSpec down;
  down.id = spec.id;
  down.name = "web";
  down.uid = 1065536;
  down.uid_known = true;
  down.unit = "vennic-app@" + spec.id;
  down.container = "vennic-app-" + spec.id;
  machine_->Deprovision(down);
  CleanDeleted();  // the gentle destroy is still trying meanwhile
  // The group is checked only once the background destroy has ended. Waiting before CleanDeleted
  // could use up its 20 s on a group still in use.
  machine_->TEST_WaitBackground();
  EXPECT_FALSE(fs::exists(sub));
  EXPECT_FALSE(fs::exists(apps_ + "/.snapshots/" + spec.id));
  EXPECT_THAT(Groups(), Not(Contains("1/1065536")));
}

}  // namespace
}  // namespace vennic::node
