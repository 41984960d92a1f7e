#include <fcntl.h>
#include <sys/stat.h>

#include "base/log.h"
#include "base/random.h"
#include "node/api/testing/mock.h"
#include "node/testing/provision.h"

namespace vennic::node {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class BudgetTest : public ProvisionFixture {
 protected:
  // Two measured apps, one whose subvolume is gone, one without an account:
  // a refresh with (or without) the qgroup table measures, records and
  // reports the two, with one listing for all (or one measurement each).
  void RefreshAndCheck(bool table) {
    AddAppWithAccount("alpha", 1065536);
    btrfs_->SetUsageKB("1/1065536", 4321);
    AddAppWithAccount("delta", 1196608);
    btrfs_->SetUsageKB("1/1196608", 7);
    std::string gone = AddApp("beta");  // its subvolume is gone
    std::filesystem::remove_all(config_->apps_dir + "/" + gone);
    users_->Add("beta", {.home = Home(gone), .uid = 1131072, .gid = 1131072});
    AddApp("gamma");  // no account
    if (!table) btrfs_->FailNext("QgroupTable", Error::New("quotas are off"));
    auto sink = std::make_shared<::testing::StrictMock<api::MockControlSink>>();
    EXPECT_CALL(*sink, UsageChanged("alpha", 4321));
    EXPECT_CALL(*sink, UsageChanged("delta", 7));
    machine_->SetControlSink(sink);
    workspace::LogCapture logs;
    ASSERT_TRUE(machine_->TEST_RefreshDiskUsage().ok());
    EXPECT_EQ(store_->App("alpha")->disk_kb, 4321);
    EXPECT_EQ(store_->App("delta")->disk_kb, 7);
    if (table) {
      EXPECT_THAT(BtrfsCalls(), ElementsAre("QgroupTable APPS"));
    } else {
      EXPECT_THAT(BtrfsCalls(), ElementsAre("QgroupTable APPS", "ExclusiveUsageKB APPS 1/1065536",
                                            "ExclusiveUsageKB APPS 1/1196608"));
    }
    EXPECT_THAT(logs.Text(), HasSubstr("Cannot measure disk usage app=gamma"));
  }
  // An app with its account and its subvolume; gives the identifier.
  std::string AddAppWithAccount(const std::string& name, int uid) {
    std::string id = AddApp(name);
    users_->Add(name, {.home = Home(id), .uid = uid, .gid = uid});
    btrfs_->AddSubvolume(config_->apps_dir + "/" + id, {});
    return id;
  }

  // Sets the modification time of path to age ago.
  void Age(const std::string& path, std::chrono::seconds age) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age.count();
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
};

TEST_F(BudgetTest, SetDiskLimitAssignsAndCapsTheBudget) {
  struct Case {
    int64_t mb;
    std::string cap;
  } cases[] = {{0, "2048"}, {500, "500"}, {-1, "2048"}};
  std::string id = AddAppWithAccount("shop", 1065536);
  const std::string member = "0/" + btrfs_->Get(config_->apps_dir + "/" + id)->id;
  for (const auto& c : cases) {
    machine_->SetDiskLimit("shop", c.mb);
    EXPECT_EQ(machine_->DiskLimit("shop"), c.mb);
    EXPECT_EQ(btrfs_->Limit("1/1065536"), std::stoll(c.cap)) << c.mb;
  }
  EXPECT_EQ(btrfs_->Members("1/1065536"), std::set<std::string>{member});
  auto calls = BtrfsCalls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_THAT(std::vector(calls.begin(), calls.begin() + 4),
              ElementsAre("QgroupCreate APPS 1/1065536", "RootID APPS/" + id,
                          "QgroupAssign APPS " + member + " 1/1065536",
                          "QgroupLimitExclusive APPS 1/1065536 2048"));
}

TEST_F(BudgetTest, SetDiskLimitForAnAppTheStoreLacksOnlyRecordsIt) {
  workspace::LogCapture logs;
  machine_->SetDiskLimit("ghost", 700);
  EXPECT_EQ(machine_->DiskLimit("ghost"), 700);
  EXPECT_THAT(logs.Text(), HasSubstr("Cannot load app to set disk budget app=ghost"));
  EXPECT_THAT(BtrfsCalls(), IsEmpty());
}

TEST_F(BudgetTest, EnsureBudgetNamesTheStepThatFailed) {
  struct Case {
    std::string what;
    std::function<void()> fail;
    std::string error;  // its beginning
  } cases[] = {
      {"no account", [this] { users_->FailNext("LookupIDs", Error::New("no such user")); },
       "no such user"},
      {"no subvolume",
       [this] { btrfs_->FailNext("RootID", Error::New("ERROR: not a subvolume")); },
       "cannot assign the app subvolume to the disk budget of shop: ERROR: not a subvolume"},
      {"assign", [this] { btrfs_->FailNext("QgroupAssign", Error::New("ERROR: busy")); },
       "cannot assign the app subvolume to the disk budget of shop: ERROR: busy"},
      {"cap", [this] { btrfs_->FailNext("QgroupLimitExclusive", Error::New("ERROR: off")); },
       "cannot cap disk budget of shop: ERROR: off"},
  };
  AddAppWithAccount("shop", 1065536);
  auto app = store_->App("shop");
  ASSERT_TRUE(app.ok());
  for (const auto& c : cases) {
    c.fail();
    auto st = machine_->TEST_EnsureBudget(*app);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().message(), c.error) << c.what;
  }
  // SetDiskLimit logs the failure with the limit and goes on.
  workspace::LogCapture logs;
  btrfs_->FailNext("QgroupLimitExclusive", Error::New("ERROR: off"));
  machine_->SetDiskLimit("shop", 300);
  EXPECT_THAT(logs.Text(), HasSubstr("Cannot set disk budget limit app=shop limit_mb=300"));
}

TEST_F(BudgetTest, GentleDestroyRetriesWhileBusyAndWarnsWhenTimeRunsOut) {
  ASSERT_TRUE(btrfs_->QgroupCreate(config_->apps_dir, "1/1065536").ok());
  for (int i = 0; i < 2; ++i) {
    btrfs_->FailNext("QgroupTryDestroy", Error::New("ERROR: Device or resource busy"));
  }
  Machine::BudgetTiming timing;  // the daemon's minute: the third try comes long before
  timing.destroy_pause = std::chrono::milliseconds(20);
  machine_->TEST_SetBudgetTiming(timing);
  workspace::LogCapture logs;
  machine_->TEST_DestroyBudgetGently(1065536);
  EXPECT_FALSE(btrfs_->Groups().count("1/1065536"));
  auto calls = BtrfsCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "QgroupTryDestroy APPS 1/1065536"), 3);
  EXPECT_THAT(logs.Text(), Not(HasSubstr("still busy")));

  // A group that stays busy: given up with a warning.
  timing.destroy_limit = std::chrono::milliseconds(200);
  machine_->TEST_SetBudgetTiming(timing);
  std::string id = AddAppWithAccount("shop", 1131072);
  machine_->SetDiskLimit("shop", 0);
  machine_->TEST_DestroyBudgetGently(1131072);
  EXPECT_TRUE(btrfs_->Groups().count("1/1131072"));
  EXPECT_THAT(logs.Text(),
              HasSubstr("Budget qgroup still busy after teardown; the startup reconcile sweeps it "
                        "uid=1131072 error=\"ERROR: unable to destroy quota group: Device or "
                        "resource busy\""));
}

TEST_F(BudgetTest, RefreshMeasuresAppsWithASubvolumeRecordsAndReportsTheirUse) { RefreshAndCheck(true); }

TEST_F(BudgetTest, RefreshWithoutTheQgroupTableMeasuresEachApp) { RefreshAndCheck(false); }

// A stop asked for during a pass ends it before the next app: a shutdown
// does not wait for thousands of measurements and callbacks.
TEST_F(BudgetTest, RefreshEndsBeforeTheNextAppOnStop) {
  AddAppWithAccount("alpha", 1065536);
  AddAppWithAccount("beta", 1131072);
  AddAppWithAccount("gamma", 1196608);
  auto sink = std::make_shared<::testing::StrictMock<api::MockControlSink>>();
  EXPECT_CALL(*sink, UsageChanged("alpha", ::testing::_)).WillOnce([&] { machine_->Stop(); });
  machine_->SetControlSink(sink);
  // Without the quota table each app is measured on its own: the next one is not.
  btrfs_->FailNext("QgroupTable", Error::New("quotas are off"));
  ASSERT_TRUE(machine_->TEST_RefreshDiskUsage().ok());
  EXPECT_THAT(BtrfsCalls(), ElementsAre("QgroupTable APPS", "ExclusiveUsageKB APPS 1/1065536"));
}

TEST_F(BudgetTest, UsageIsReportedAlsoWhenItCannotBeRecorded) {
  std::string id = AddAppWithAccount("alpha", 1065536);
  btrfs_->SetUsageKB("1/1065536", 10);
  auto sink = std::make_shared<::testing::StrictMock<api::MockControlSink>>();
  EXPECT_CALL(*sink, UsageChanged("alpha", 10));
  machine_->SetControlSink(sink);
  // The store answers for the app but refuses to record its usage.
  auto [rc, out] = workspace::Shell("sqlite3 " + tmp_.path() +
                                    "/node.db \"CREATE TRIGGER no_usage BEFORE UPDATE OF disk_kb "
                                    "ON app BEGIN SELECT RAISE(FAIL, 'disk full'); END;\"");
  ASSERT_EQ(rc, 0) << out;
  workspace::LogCapture logs;
  ASSERT_TRUE(machine_->TEST_RefreshDiskUsage().ok());
  EXPECT_THAT(logs.Text(), HasSubstr("Cannot record disk usage app=alpha"));
}

TEST_F(BudgetTest, UsageLoopRefreshesEachIntervalAndEndsOnStop) {
  AddAppWithAccount("alpha", 1065536);
  btrfs_->SetUsageKB("1/1065536", 99);
  workspace::LogCapture logs;
  Context stop;
  std::thread loop([&] { machine_->DiskUsageLoop(stop); });
  while (store_->App("alpha")->disk_kb != 99) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.Cancel();
  loop.join();
  EXPECT_THAT(logs.Text(), HasSubstr("Starting disk usage loop interval=50ms"));
  EXPECT_THAT(logs.Text(), HasSubstr("Stopping disk usage loop"));
}

TEST_F(BudgetTest, StopDuringTheFirstWaitEndsTheLoopWithoutARefresh) {
  AddAppWithAccount("alpha", 1065536);
  Machine::BudgetTiming slow;
  machine_->TEST_SetBudgetTiming(slow);  // five minutes
  workspace::LogCapture logs;
  Context stop;
  std::thread loop([&] { machine_->DiskUsageLoop(stop); });
  stop.Cancel();
  loop.join();
  EXPECT_THAT(logs.Text(), HasSubstr("Stopping disk usage loop"));
  EXPECT_THAT(BtrfsCalls(), Not(Contains(StartsWith("ExclusiveUsageKB"))));
}

TEST_F(BudgetTest, SweepDestroysGroupsOfVanishedSubvolumesAndUnwantedBudgets) {
  std::string id = AddAppWithAccount("alpha", 1065536);
  const std::string live = "0/" + btrfs_->Get(config_->apps_dir + "/" + id)->id;
  for (const char* g : {"0/5", "0/999", "1/1065536", "1/2000000", "2/1"}) {
    ASSERT_TRUE(btrfs_->QgroupCreate(config_->apps_dir, g).ok());
  }
  ASSERT_TRUE(btrfs_->QgroupCreate(config_->apps_dir, live).ok());
  workspace::LogCapture logs;
  machine_->TEST_SweepStaleQgroups();
  // A vanished subvolume's group goes at once; a budget only when a second
  // sweep finds it unowned again.
  EXPECT_EQ(btrfs_->Groups(), (std::set<std::string>{"0/5", live, "1/1065536", "1/2000000", "2/1"}));
  EXPECT_THAT(logs.Text(), HasSubstr("Destroyed stale qgroups count=1"));
  machine_->TEST_SweepStaleQgroups();
  EXPECT_EQ(btrfs_->Groups(), (std::set<std::string>{"0/5", live, "1/1065536", "2/1"}));
}

// A chat whose account is not made yet, or an app whose account went
// missing, keeps the budget its record gives; the other budgets are swept.
TEST_F(BudgetTest, AnAppWithoutAnAccountKeepsOnlyItsOwnBudget) {
  AddAppWithAccount("alpha", 1065536);
  AddApp("orphan");  // no account; its port gives its budget
  const std::string orphan = BudgetGroup(workspace::UIDFor(store_->App("orphan")->port));
  AddChat("talk", 3000000);  // made on first use
  for (const std::string& g :
       {std::string("1/1065536"), std::string("1/2000000"), std::string("1/3000000"), orphan}) {
    ASSERT_TRUE(btrfs_->QgroupCreate(config_->apps_dir, g).ok());
  }
  machine_->TEST_SweepStaleQgroups();
  machine_->TEST_SweepStaleQgroups();
  EXPECT_FALSE(btrfs_->Groups().count("1/2000000"));
  EXPECT_TRUE(btrfs_->Groups().count("1/3000000"));
  EXPECT_TRUE(btrfs_->Groups().count(orphan));
  EXPECT_TRUE(btrfs_->Groups().count("1/1065536"));
}

// A budget that an operation in progress claims is never swept, however
// many sweeps run; once released it goes by the two-sweep rule.
TEST_F(BudgetTest, AClaimedBudgetIsNeverSwept) {
  ASSERT_TRUE(btrfs_->QgroupCreate(config_->apps_dir, "1/4000000").ok());
  {
    Machine::HeldBudget claim(machine_->TEST_ClaimBudget("1/4000000"));
    for (int i = 0; i < 3; ++i) machine_->TEST_SweepStaleQgroups();
    EXPECT_TRUE(btrfs_->Groups().count("1/4000000"));
  }
  machine_->TEST_SweepStaleQgroups();
  EXPECT_TRUE(btrfs_->Groups().count("1/4000000")) << "claimed since the last sweep";
  machine_->TEST_SweepStaleQgroups();
  EXPECT_FALSE(btrfs_->Groups().count("1/4000000"));
}

// Export snapshots keep their source's times, so their age is the node's
// own record: when the export was made, or when the sweep first saw one
// left by an earlier run. Every entry here is back-dated three hours.
TEST_F(BudgetTest, ExportSweepDeletesOnlyExportsOlderThanAnHour) {
  auto now = std::chrono::steady_clock::now();
  Machine::BudgetTiming timing;
  timing.now = [&now] { return now; };
  machine_->TEST_SetBudgetTiming(timing);
  const std::string apps = config_->apps_dir;
  // One left by an earlier run, and one of no export.
  for (const char* name : {".export-leftover", "old-but-no-export"}) {
    btrfs_->AddSubvolume(apps + "/" + name, {});
    Age(apps + "/" + name, std::chrono::hours(3));
  }
  EXPECT_EQ(machine_->TEST_SweepExportSnapshots(), 0) << "first seen now";
  now += std::chrono::minutes(50);

  // An export made now, of a tree back-dated three hours. Its file does not
  // compress and outgrows the archive's pipe, so the export stays under way
  // until it is closed, however fast its task runs.
  std::string id = AddAppWithAccount("alpha", 1065536);
  WriteFile(config_->apps_dir + "/" + id + "/home/app/index.html", RandomBytes(1 << 20));
  Age(apps + "/" + id, std::chrono::hours(3));
  auto exported = machine_->ArchiveWorkspace("alpha", "zip");
  ASSERT_TRUE(exported.ok()) << exported.error().message();
  std::string fresh;
  for (const auto& e : std::filesystem::directory_iterator(apps)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".export-") && name != ".export-leftover") fresh = e.path().string();
  }
  ASSERT_FALSE(fresh.empty());
  Age(fresh, std::chrono::hours(3));
  EXPECT_EQ(machine_->TEST_SweepExportSnapshots(), 0) << "nothing an hour old yet";
  EXPECT_TRUE(Exists(fresh));

  now += std::chrono::minutes(20);  // the leftover seen 70 minutes ago, the export 20
  workspace::LogCapture logs;
  Context stop;
  stop.Cancel();
  machine_->QgroupSweepLoop(std::chrono::hours(6), stop);  // one pass, then the stop
  EXPECT_FALSE(Exists(apps + "/.export-leftover"));
  EXPECT_TRUE(Exists(fresh));
  EXPECT_TRUE(Exists(apps + "/old-but-no-export"));
  EXPECT_THAT(logs.Text(), HasSubstr("Swept leftover export snapshots count=1"));
  EXPECT_EQ(machine_->TEST_SweepExportSnapshots(), 0) << "nothing left to sweep";
  ASSERT_TRUE((*exported)->Close().ok());
  EXPECT_FALSE(Exists(fresh));
}

TEST_F(BudgetTest, AFailureToEnableSimpleQuotasIsOnlyLogged) {
  workspace::LogCapture logs;
  btrfs_->FailNext("EnsureSimpleQuota", Error::New("Inappropriate ioctl for device"));
  machine_->EnableDiskBudgets();
  EXPECT_THAT(logs.Text(),
              HasSubstr("Cannot enable btrfs simple quotas; disk budgets will not be enforced"));
  machine_->EnableDiskBudgets();
  EXPECT_TRUE(btrfs_->simple_quota());
}

}  // namespace
}  // namespace vennic::node
