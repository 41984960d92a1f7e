#include <thread>

#include "base/log.h"
#include "node/provision_testing.h"

namespace vennic::node {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOBu+UKOy0o7E1BNRPI2dUhjymN30DylsBKWHRmdi91E ed25519";
constexpr const char* kID = "0123456789ab";
constexpr const char* kBudget = "1/1065536";  // port 10001

class ProvisionTest : public ProvisionFixture {
 protected:
  std::string Subvolume(const std::string& id = kID) const { return config_->apps_dir + "/" + id; }
};

TEST_F(ProvisionTest, MakesBudgetSubvolumeAccountKeysSkeletonAndPortRules) {
  auto spec = Spec("web", kID, 10001);
  spec.uid = 77;  // control's uid is not read: the port gives it
  spec.ssh_keys = std::vector<std::string>{kKey};
  auto st = machine_->Provision(spec);
  ASSERT_TRUE(st.ok()) << st.error().message();

  const std::string base = Rel(machine_->Workspace().BasePath(workspace::ImageTag()));
  EXPECT_THAT(BtrfsCalls(), ElementsAre("QgroupCreate APPS 1/1065536",
                                        "QgroupLimitExclusive APPS 1/1065536 2048",
                                        "StampReceivedUUID " + base,
                                        "Snapshot " + base + " APPS/0123456789ab rw 1/1065536"));
  EXPECT_THAT(UserCalls(),
              ElementsAre("Exists web", "Create web APPS/0123456789ab/home/app 1065536",
                          StartsWith("WriteSkeleton APPS/0123456789ab/home/app")));
  auto skel = users_->skeletons()[Home(kID)];
  EXPECT_THAT(skel, AllOf(Contains(::testing::Key(".hushlogin")), Contains(::testing::Key("vennic.yml")),
                          Contains(::testing::Key("public/index.html"))));
  EXPECT_THAT(skel["README.md"], AllOf(StartsWith("# web\n"), HasSubstr("https://web.example.test"),
                                       HasSubstr("gunicorn"), HasSubstr("apt-get")));
  auto keys = ssh_->calls();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].home, Home(kID));
  EXPECT_THAT(keys[0].keys, ElementsAre(kKey));
  EXPECT_EQ(firewall_->calls().size(), 1u);
  EXPECT_TRUE(Exists(Home(kID)));
}

TEST_F(ProvisionTest, CapsTheBudgetAtTheGivenSizeOrTheDefault) {
  struct Case {
    int64_t disk_mb;
    std::string cap;
  } cases[] = {{0, "2048"}, {-5, "2048"}, {500, "500"}};
  int port = 10001;
  for (const auto& c : cases) {
    std::string id = fmt::format("00000000000{}", port - 10000);
    auto spec = Spec("app" + std::to_string(port), id, port);
    ++port;
    spec.disk_mb = c.disk_mb;
    ASSERT_TRUE(machine_->Provision(spec).ok());
    EXPECT_THAT(BtrfsCalls(), Contains(fmt::format("QgroupLimitExclusive APPS 1/{} {}",
                                                   workspace::UIDFor(spec.port), c.cap)))
        << c.disk_mb;
  }
}

TEST_F(ProvisionTest, AnExistingAccountIsRefusedBeforeAnythingIsMade) {
  users_->Add("web", {.home = "/elsewhere", .uid = 5000, .gid = 5000});
  auto st = machine_->Provision(Spec("web", kID, 10001));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(api::ErrAppExists));
  EXPECT_EQ(st.error().message(),
            "app or user already exists: a unix account named \"web\" already exists on this node");
  EXPECT_THAT(BtrfsCalls(), IsEmpty());
  EXPECT_THAT(UserCalls(), ElementsAre("Exists web"));
  EXPECT_FALSE(Exists(Subvolume()));
  EXPECT_TRUE(firewall_->calls().empty());
}

TEST_F(ProvisionTest, AChatOnlyChecksTheName) {
  auto spec = Spec("talk", kID, 0);
  spec.kind = "chat";
  ASSERT_TRUE(machine_->Provision(spec).ok());
  ASSERT_TRUE(machine_->Provision(spec).ok()) << "a second provisioning of the chat";
  EXPECT_THAT(BtrfsCalls(), IsEmpty());
  EXPECT_THAT(UserCalls(), ElementsAre("Exists talk", "Exists talk"));
  EXPECT_TRUE(firewall_->calls().empty());
  EXPECT_FALSE(Exists(Subvolume()));
}

TEST_F(ProvisionTest, ForksTheSeedAppOrItsSnapshotAndWritesNoSkeleton) {
  const std::string seed = "aaaaaaaaaaaa", snap = "20261216-061300-manual-a1b2c3";
  btrfs_->AddSubvolume(Subvolume(seed), {});
  std::filesystem::create_directories(Subvolume(seed) + "/home/app");
  const std::string snap_path = config_->apps_dir + "/.snapshots/" + seed + "/" + snap;
  btrfs_->AddSubvolume(snap_path, {});
  std::filesystem::create_directories(snap_path + "/home/app");

  auto from_app = Spec("copy", kID, 10001);
  from_app.seed_app_id = seed;
  ASSERT_TRUE(machine_->Provision(from_app).ok());
  auto from_snap = Spec("copy2", "0123456789ac", 10002);
  from_snap.seed_app_id = seed;
  from_snap.seed_snapshot_id = snap;
  ASSERT_TRUE(machine_->Provision(from_snap).ok());

  EXPECT_THAT(BtrfsCalls(), Contains("Snapshot APPS/aaaaaaaaaaaa APPS/0123456789ab rw 1/1065536"));
  EXPECT_THAT(BtrfsCalls(),
              Contains("Snapshot APPS/.snapshots/aaaaaaaaaaaa/20261216-061300-manual-a1b2c3 "
                       "APPS/0123456789ac rw 1/1131072"));
  EXPECT_TRUE(users_->skeletons().empty());
  EXPECT_EQ(ssh_->calls().size(), 2u);
}

TEST_F(ProvisionTest, AMissingSeedFailsAndMakesNoAccount) {
  auto spec = Spec("copy", kID, 10001);
  spec.seed_app_id = "bbbbbbbbbbbb";
  auto st = machine_->Provision(spec);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(),
              StartsWith("cannot seed copy: cannot fork app subvolume: seed " +
                         Subvolume("bbbbbbbbbbbb") + " does not exist: "));
  EXPECT_THAT(UserCalls(), ElementsAre("Exists copy"));
  EXPECT_TRUE(btrfs_->Groups().count(kBudget)) << "the budget is left to the quota sweep";
}

// Each failing step: its error, and what is left afterwards.
TEST_F(ProvisionTest, AFailedStepUndoesTheAccountAndTheSubvolume) {
  struct Case {
    std::string what;
    std::function<void()> fail;
    std::string error;
    bool made_subvolume;
  } cases[] = {
      {"subvolume", [this] { btrfs_->FailNext("Snapshot", Error::New("no space")); },
       "cannot create app subvolume for web: cannot snapshot app subvolume for web: no space", false},
      {"account", [this] { users_->FailNext("Create", Error::New("useradd failed")); },
       "cannot create user web: useradd failed", true},
      {"keys", [this] { ssh_->FailWith(Error::New("disk full")); },
       "cannot write authorized keys for web: disk full", true},
      {"skeleton",
       [this] { users_->FailNext("WriteSkeleton", Error::New("read-only")); },
       "cannot write skeleton for web: read-only", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    users_ = std::make_shared<unixuser::FakeService>();
    ssh_ = std::make_shared<ssh::FakeService>();
    btrfs_ = std::make_shared<btrfs::FakeBtrfs>(true);
    std::filesystem::remove_all(config_->apps_dir);
    SetUp();
    c.fail();
    auto st = machine_->Provision(Spec("web", kID, 10001));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    const auto user_calls = UserCalls();
    EXPECT_FALSE(users_->Get("web").has_value());
    EXPECT_FALSE(Exists(Subvolume()));
    EXPECT_FALSE(btrfs_->Get(Subvolume()).has_value());
    if (c.made_subvolume) {
      EXPECT_THAT(BtrfsCalls(), Contains("DeleteSubvolume APPS/0123456789ab"));
      EXPECT_THAT(user_calls, Contains("Delete web"));
    } else {
      EXPECT_THAT(user_calls, ElementsAre("Exists web")) << "nothing to undo";
    }
    EXPECT_TRUE(btrfs_->Groups().count(kBudget)) << "the budget is left to the quota sweep";
    EXPECT_TRUE(firewall_->calls().empty());
  }
}

TEST_F(ProvisionTest, AFailedCapOnlyWarns) {
  workspace::LogCapture logs;
  btrfs_->FailNext("QgroupLimitExclusive", Error::New("quotas off"));
  ASSERT_TRUE(machine_->Provision(Spec("web", kID, 10001)).ok());
  EXPECT_THAT(logs.Text(), HasSubstr("Cannot cap the new app's disk budget"));
  EXPECT_TRUE(users_->Exists("web"));
}

// Accounts whose deletion removes the home, as userdel --remove does.
struct HomeRemovingUsers : unixuser::FakeService {
  vennic::Status Delete(const std::string& name) override {
    if (auto home = Home(name)) {
      std::error_code ec;
      std::filesystem::remove_all(*home, ec);
    }
    return FakeService::Delete(name);
  }
};

// An app whose account went missing still has its subvolume and data: a
// failed provisioning must not delete them, nor leave the account it made.
TEST_F(ProvisionTest, AFailureKeepsASubvolumeThatWasThereBefore) {
  struct Case {
    std::string what;
    std::function<void()> fail;
  } cases[] = {
      {"account", [this] { users_->FailNext("Create", Error::New("useradd failed")); }},
      {"keys", [this] { ssh_->FailWith(Error::New("disk full")); }},
      {"skeleton", [this] { users_->FailNext("WriteSkeleton", Error::New("read-only")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    users_ = std::make_shared<HomeRemovingUsers>();
    ssh_ = std::make_shared<ssh::FakeService>();
    btrfs_ = std::make_shared<btrfs::FakeBtrfs>(true);
    std::filesystem::remove_all(config_->apps_dir);
    SetUp();
    btrfs_->AddSubvolume(Subvolume(), {});
    WriteFile(Home(kID) + "/data.db", "precious");
    c.fail();
    ASSERT_FALSE(machine_->Provision(Spec("web", kID, 10001)).ok());
    EXPECT_EQ(workspace::ReadText(Home(kID) + "/data.db"), "precious");
    EXPECT_TRUE(btrfs_->Get(Subvolume()).has_value());
    EXPECT_THAT(BtrfsCalls(), Not(Contains(StartsWith("DeleteSubvolume"))));
    EXPECT_FALSE(users_->Exists("web"));
  }
}

TEST_F(ProvisionTest, IdentifiersThatAreNotOnesAndLowPortsAreRefused) {
  struct Case {
    std::string id, seed, snapshot;
    int64_t port;
  } cases[] = {
      {"", "", "", 10001},
      {"../../etc", "", "", 10001},
      {"0123456789AB", "", "", 10001},
      {kID, "../x", "", 10001},
      {kID, "aaaaaaaaaaaa", "../../../etc", 10001},
      {kID, "", "", 9999},
      {kID, "", "", 0},
  };
  for (const auto& c : cases) {
    auto spec = Spec("web", c.id, c.port);
    spec.seed_app_id = c.seed;
    spec.seed_snapshot_id = c.snapshot;
    auto st = machine_->Provision(spec);
    ASSERT_FALSE(st.ok()) << c.id << " " << c.seed << " " << c.snapshot << " " << c.port;
    EXPECT_TRUE(st.error().Is(api::ErrInvalidRequest)) << st.error().message();
  }
  EXPECT_THAT(BtrfsCalls(), IsEmpty());
  EXPECT_THAT(UserCalls(), Each(StartsWith("Exists ")));
}

TEST_F(ProvisionTest, WaitsForASameNameTeardownToEnd) {
  Machine::BudgetTiming timing;  // the daemon's 30 seconds: the mark clears long before
  timing.teardown_pause = std::chrono::milliseconds(10);
  machine_->SetBudgetTiming(timing);
  machine_->SetTearingDown("web", true);
  std::atomic<bool> cleared = false;
  std::thread clearer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cleared = true;
    machine_->SetTearingDown("web", false);
  });
  workspace::LogCapture logs;
  ASSERT_TRUE(machine_->Provision(Spec("web", kID, 10001)).ok());
  EXPECT_TRUE(cleared) << "provisioned while the teardown was under way";
  clearer.join();
  EXPECT_THAT(logs.Text(), Not(HasSubstr("Timed out waiting")));
}

TEST_F(ProvisionTest, ProvisionsAnywayWhenTheTeardownWaitRunsOut) {
  machine_->SetTearingDown("web", true);
  workspace::LogCapture logs;
  ASSERT_TRUE(machine_->Provision(Spec("web", kID, 10001)).ok());
  EXPECT_THAT(logs.Text(),
              HasSubstr("Timed out waiting for a same-name teardown; provisioning anyway"));
  EXPECT_TRUE(users_->Exists("web"));
}

class DeprovisionTest : public ProvisionTest {
 protected:
  api::DeprovisionSpec Teardown(bool uid_known) const {
    api::DeprovisionSpec s;
    s.id = kID;
    s.name = "web";
    s.uid = 1065536;
    s.uid_known = uid_known;
    s.unit = "vennic-app@" + std::string(kID);
    s.container = "vennic-app-" + std::string(kID);
    return s;
  }
  void ProvisionWeb() {
    ASSERT_TRUE(machine_->Provision(Spec("web", kID, 10001)).ok());
    for (const char* s : {"20261216-061300-manual-a1b2c3", "20261216-071300-auto-d4e5f6"}) {
      std::string path = config_->apps_dir + "/.snapshots/" + kID + "/" + s;
      btrfs_->AddSubvolume(path, {});
      std::filesystem::create_directories(path);
    }
    WriteFile(config_->apps_dir + "/.snapshots/" + kID + "/stray", "x");
  }
};

TEST_F(DeprovisionTest, RemovesEverythingAndTriesTheBudgetInTheBackground) {
  ProvisionWeb();
  ASSERT_TRUE(btrfs_->Groups().count(kBudget));
  workspace::LogCapture logs;
  machine_->Deprovision(Teardown(true));
  machine_->WaitBackground();

  EXPECT_THAT(systemd_->Calls(), ElementsAre("DisableNow vennic-app@0123456789ab",
                                             "ResetFailed vennic-app@0123456789ab"));
  EXPECT_THAT(podman_->Calls(), ElementsAre("RemoveForce vennic-app-0123456789ab"));
  auto calls = BtrfsCalls();
  for (const char* want :
       {"DeleteSubvolume APPS/.snapshots/0123456789ab/20261216-061300-manual-a1b2c3",
        "DeleteSubvolume APPS/.snapshots/0123456789ab/20261216-071300-auto-d4e5f6",
        "DeleteSubvolume APPS/0123456789ab", "QgroupTryDestroy APPS 1/1065536"}) {
    EXPECT_THAT(calls, Contains(want));
  }
  EXPECT_THAT(UserCalls(), Contains("Delete web"));
  EXPECT_FALSE(users_->Exists("web"));
  EXPECT_FALSE(Exists(Subvolume()));
  EXPECT_FALSE(Exists(config_->apps_dir + "/.snapshots/" + kID));
  EXPECT_FALSE(machine_->IsTearingDown("web"));
  EXPECT_EQ(firewall_->calls().size(), 2u);
  EXPECT_THAT(logs.Text(), HasSubstr("App teardown complete"));
  // The fake keeps the deleted subvolume's group in the budget, as btrfs
  // does until its use drains: the gentle destroy gives up with a warning.
  EXPECT_THAT(logs.Text(), HasSubstr("Budget qgroup still busy after teardown; the startup "
                                     "reconcile sweeps it uid=1065536"));
}

TEST_F(DeprovisionTest, AnUnknownUidLeavesTheBudget) {
  ProvisionWeb();
  machine_->Deprovision(Teardown(false));
  machine_->WaitBackground();
  EXPECT_TRUE(btrfs_->Groups().count(kBudget));
  EXPECT_THAT(BtrfsCalls(), Not(Contains(StartsWith("QgroupTryDestroy"))));
}

TEST_F(DeprovisionTest, AnAppThatIsNotHereCompletesQuietly) {
  workspace::LogCapture logs;
  systemd_->FailNext("DisableNow", Error::New("Unit vennic-app@0123456789ab.service not loaded."));
  users_->FailNext("Delete", Error::New("userdel: user 'web' does not exist"));
  machine_->Deprovision(Teardown(true));
  machine_->WaitBackground();
  EXPECT_THAT(logs.Text(), HasSubstr("Cannot disable the app's unit; reconciling at next start"));
  EXPECT_THAT(logs.Text(),
              HasSubstr("Cannot delete the app's unix user; a later create at this uid cleans up"));
  EXPECT_THAT(logs.Text(), HasSubstr("App teardown complete"));
  EXPECT_FALSE(machine_->IsTearingDown("web"));
}

// An account adapter that runs a probe when an account is deleted.
struct DeleteProbe : unixuser::FakeService {
  std::function<void()> on_delete;
  vennic::Status Delete(const std::string& name) override {
    if (on_delete) on_delete();
    return FakeService::Delete(name);
  }
};

TEST_F(DeprovisionTest, TheNameIsTearingDownWhileItRuns) {
  auto probe = std::make_shared<DeleteProbe>();
  users_ = probe;
  btrfs_ = std::make_shared<btrfs::FakeBtrfs>(true);
  SetUp();
  ProvisionWeb();
  bool marked = false;
  probe->on_delete = [&] { marked = machine_->IsTearingDown("web"); };
  machine_->Deprovision(Teardown(false));
  EXPECT_TRUE(marked) << "not marked while the account was deleted";
  EXPECT_FALSE(machine_->IsTearingDown("web"));
}

// An identifier that is empty or leaves the apps directory must never
// remove the apps directory or anything outside the app's own subvolume.
TEST_F(DeprovisionTest, AForeignIdentifierRemovesNoFiles) {
  std::string other = AddApp("other");
  WriteFile(config_->apps_dir + "/" + other + "/home/app/keep", "x");
  WriteFile(tmp_.Path() + "/outside/keep", "x");
  for (std::string id : {"", "..", "../outside", "."}) {
    auto spec = Teardown(false);
    spec.id = id;
    machine_->Deprovision(spec);
  }
  EXPECT_TRUE(Exists(config_->apps_dir + "/" + other + "/home/app/keep"));
  EXPECT_TRUE(Exists(tmp_.Path() + "/outside/keep"));
  EXPECT_THAT(BtrfsCalls(), Not(Contains(StartsWith("DeleteSubvolume"))));
}

// A unit or container name that reads as an option ("--all" would remove
// every container) never reaches the tools.
TEST_F(DeprovisionTest, AUnitOrContainerThatIsAnOptionIsNotPassedOn) {
  auto spec = Teardown(false);
  spec.unit = "--global";
  spec.container = "--all";
  machine_->Deprovision(spec);
  EXPECT_THAT(systemd_->Calls(), IsEmpty());
  EXPECT_THAT(podman_->Calls(), IsEmpty());
  EXPECT_THAT(UserCalls(), Contains("Delete web"));
}

}  // namespace
}  // namespace vennic::node
