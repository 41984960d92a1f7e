/*
 * Runs Machine's Provision and Deprovision against fake adapters for accounts, btrfs, ssh keys,
 * systemd, podman and the firewall. A test builds an order, runs it, then reads the call lists and
 * the state the fakes kept, next to the directories under apps_dir. The order of calls matters as
 * much as the result, since the account has to come last in a provisioning and a refusal has to
 * come before anything is made. Tests that loop over cases put new fakes in place, empty apps_dir
 * and run SetUp again, while the store stays. Teardown tests that look at the budget wait for the
 * background work first.
 */
#include <future>
#include <thread>

#include "base/confined.h"
#include "base/log.h"
#include "node/testing/provision.h"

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
// Twelve lowercase hexadecimal digits, the form isAppID accepts; a shorter name or a capital
// letter would end an order before its first step.
constexpr const char* kID = "0123456789ab";
// The group is named by the app's uid, and the uid follows from the port in steps of 65536: port
// 10001 gives 1065536 and port 10002 gives 1131072. A test that changes the port has to change the
// group with it.
constexpr const char* kBudget = "1/1065536";  // port 10001

class ProvisionTest : public ProvisionFixture {
 protected:
  // Builds the path the same way Provision and Deprovision do, apps_dir, a slash and the
  // identifier, so that a check on disk looks at the directory they work on.
  std::string Subvolume(const std::string& id = kID) const { return config_->apps_dir + "/" + id; }
};

// One clean run for an app that is not seeded, checked at each adapter. The store row is added
// first because a reload is compared at the end, and the table is loaded beforehand so that the
// provisioning can add its one port instead of loading everything.
TEST_F(ProvisionTest, MakesBudgetSubvolumeAccountKeysSkeletonAndPortRules) {
  store::App row;
  row.id = kID;
  row.name = "web";
  row.port = 10001;
  ASSERT_TRUE(store_->AddApp(&row).ok());
  ASSERT_TRUE(firewall_->Apply({}, {}).ok());  // as the start-up loads it
  auto spec = Spec("web", kID, 10001);
  spec.uid = 77;  // control's uid is not read: the port gives it
  spec.ssh_keys = std::vector<std::string>{kKey};
  auto st = machine_->Provision(spec);
  ASSERT_TRUE(st.ok()) << st.error().message();

  // Asked of the workspace and not written out, as the path of the base image depends on the
  // current image tag.
  const std::string base = Rel(machine_->TEST_Workspace().BasePath(workspace::ImageTag()));
  // ElementsAre fixes the order and allows no further call. The group has to exist before the
  // snapshot, which is handed 1/1065536 so that the new subvolume counts against it from the
  // start. 2048 is the cap when the order names no size of its own.
  EXPECT_THAT(BtrfsCalls(), ElementsAre("QgroupCreate APPS 1/1065536",
                                        "QgroupLimitExclusive APPS 1/1065536 2048",
                                        "StampReceivedUUID " + base,
                                        "Snapshot " + base + " APPS/0123456789ab rw 1/1065536"));
  // The check for an existing account comes first and Create last. An account is the mark of a
  // complete app, so a Create moved ahead of the skeleton would make a half-made app look finished
  // to a retry.
  EXPECT_THAT(UserCalls(),
              ElementsAre("Exists web", StartsWith("WriteSkeleton APPS/0123456789ab/home/app"),
                          "Create web APPS/0123456789ab/home/app 1065536"));
  auto skel = users_->skeletons()[Home(kID)];
  EXPECT_THAT(skel, AllOf(Contains(::testing::Key(".hushlogin")), Contains(::testing::Key("vennic.yml")),
                          Contains(::testing::Key("public/index.html"))));
  EXPECT_THAT(skel["README.md"], AllOf(StartsWith("# web\n"), HasSubstr("https://web.example.test"),
                                       HasSubstr("gunicorn"), HasSubstr("apt-get")));
  auto keys = ssh_->calls();
  // One write with exactly the keys of the order. The adapter gets the home inside the subvolume,
  // which exists by then although the account does not.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].home, Home(kID));
  EXPECT_THAT(keys[0].keys, ElementsAre(kKey));
  // The app's port is added to the loaded table: no reload, no read of
  // the accounts.
  EXPECT_EQ(firewall_->calls().size(), 1u);
  // A single add with the uid worked out from port 10001. The 77 set in the order above must not
  // show up here, nor in the Create call.
  ASSERT_EQ(firewall_->adds().size(), 1u);
  EXPECT_EQ(firewall_->adds()[0].port, 10001);
  EXPECT_EQ(firewall_->adds()[0].uid, 1065536);
  ExpectPortRulesAsAReloadGives();
  EXPECT_TRUE(Exists(Home(kID)));
}

// Sizes of zero and below mean the default of 2048, and 500 is taken as it is. Each case has a
// port of its own and so a group of its own, which keeps the three limits apart in the one call
// list.
TEST_F(ProvisionTest, CapsTheBudgetAtTheGivenSizeOrTheDefault) {
  struct Case {
    int64_t disk_mb;
    std::string cap;
  } cases[] = {{0, "2048"}, {-5, "2048"}, {500, "500"}};
  int port = 10001;
  for (const auto& c : cases) {
    // Eleven zeros and one digit make the twelve an identifier needs: port 10001 gives
    // 000000000001. With ten or more cases the number would take two digits and the identifier
    // would be refused for its length.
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

// 8796093022208 is 2 to the power of 43. A megabyte counted as 2 to the power of 20 bytes brings
// it to 2 to the power of 63, one more than an int64_t holds, so it is the smallest such size that
// must be refused; INT64_MAX is the far end.
TEST_F(ProvisionTest, ADiskSizeWhoseBytesDoNotFitIsRefusedBeforeAnythingIsMade) {
  for (int64_t mb : {int64_t{8796093022208}, INT64_MAX}) {
    auto spec = Spec("web", kID, 10001);
    spec.disk_mb = mb;
    auto st = machine_->Provision(spec);
    ASSERT_FALSE(st.ok()) << mb;
    EXPECT_TRUE(st.error().Is(api::ErrInvalidRequest)) << mb;
    EXPECT_THAT(st.error().message(), HasSubstr(fmt::format("a disk size of {} MB is out of range", mb)));
  }
  EXPECT_THAT(BtrfsCalls(), IsEmpty());
  // Looking for the account comes before the order's values are checked, so the Exists calls are
  // expected even for an order that is refused.
  EXPECT_THAT(UserCalls(), Each(StartsWith("Exists ")));
}

// The home and the uid have nothing to do with the app, and it makes no difference: Provision asks
// only whether the name is taken. The refusal comes right after that one question, before the
// budget group is made.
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

// Accounts of the app's name that are not the one its provisioning makes:
// each is refused and nothing is made or changed.
TEST_F(ProvisionTest, AnAccountThatIsNotTheAppsOwnIsRefused) {
  // A matching account would have this app's home and 1065536 as both uid and gid. The first three
  // entries differ from it in a single point, the last is a system account that merely shares the
  // home. 1131072 is the uid of port 10002.
  struct Case {
    std::string what;
    unixuser::FakeService::Entry entry;
  } cases[] = {
      {"the home of another identifier", {.home = Home("bbbbbbbbbbbb"), .uid = 1065536, .gid = 1065536}},
      {"the uid of another port", {.home = Home(kID), .uid = 1131072, .gid = 1131072}},
      {"another group", {.home = Home(kID), .uid = 1065536, .gid = 100}},
      {"a system account", {.home = Home(kID), .uid = 0, .gid = 0, .app = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    users_ = std::make_shared<unixuser::FakeService>();
    btrfs_ = std::make_shared<btrfs::FakeBtrfs>(true);
    std::filesystem::remove_all(config_->apps_dir);
    SetUp();
    users_->Add("web", c.entry);
    auto st = machine_->Provision(Spec("web", kID, 10001));
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(api::ErrAppExists)) << st.error().message();
    EXPECT_THAT(BtrfsCalls(), IsEmpty());
    // Reading an account is allowed here, changing one is not. Create, Delete, SetHome or
    // WriteSkeleton would each break the match.
    EXPECT_THAT(UserCalls(), Each(::testing::AnyOf(StartsWith("Exists "), StartsWith("Home "),
                                                   StartsWith("LookupIDs "))));
    EXPECT_FALSE(Exists(Subvolume()));
    EXPECT_TRUE(ssh_->calls().empty());
    EXPECT_TRUE(firewall_->calls().empty());
  }
}

// A provisioning cut off after any of its steps (the daemon killed there)
// leaves that host state. Its account is the last thing it makes: cut off
// before it, the same order sent again ends exactly as a clean run does;
// once the account is there the app is complete, and the order is refused
// and changes nothing (the rules a kill after the account left unwritten
// come with the start-up's reconcile).
TEST_F(ProvisionTest, ARetryAfterAKillAtAnyStepEndsAsACleanRun) {
  store::App row;
  row.id = kID;
  row.name = "web";
  row.port = 10001;
  ASSERT_TRUE(store_->AddApp(&row).ok());  // control's mirror
  auto spec = Spec("web", kID, 10001);
  spec.ssh_keys = std::vector<std::string>{kKey};
  // Puts the host back to empty while the store keeps its row, as it would over a restart of the
  // daemon. The fakes are exchanged before SetUp so that it runs with the new ones, and apps_dir
  // is emptied because the directories on disk would outlive them.
  auto reset = [&] {
    users_ = std::make_shared<unixuser::FakeService>();
    ssh_ = std::make_shared<ssh::FakeService>();
    firewall_ = std::make_shared<nftables::FakeService>();
    btrfs_ = std::make_shared<btrfs::FakeBtrfs>(true);
    std::filesystem::remove_all(config_->apps_dir);
    SetUp();
  };
  ASSERT_TRUE(machine_->Provision(spec).ok());
  // The yardstick for the rest of the test. The two checks below make sure it really holds an
  // account and a port rule, as two states that are both empty would compare equal as well.
  const std::string clean = HostState("web");
  ASSERT_THAT(clean, HasSubstr("account APPS/0123456789ab/home/app 1065536 1065536"));
  ASSERT_THAT(clean, HasSubstr("rule port 10001 uid 1065536"));
  auto refused = [&] {
    auto st = machine_->Provision(spec);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(api::ErrAppExists)) << st.error().message();
  };
  refused();
  EXPECT_EQ(HostState("web"), clean);
  // Nor with another cap and no keys: the budget and the keys stay.
  {
    // An order that differs from the first must not pass for an update. Were the account looked up
    // later, the cap of 777 or the empty key list could already have replaced what the app has.
    auto other = spec;
    other.disk_mb = 777;
    other.ssh_keys = std::vector<std::string>{};
    const size_t btrfs_calls = btrfs_->Calls().size();
    auto st = machine_->Provision(other);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(),
              "app or user already exists: a unix account named \"web\" already exists on this node");
    EXPECT_EQ(btrfs_->Calls().size(), btrfs_calls);
    EXPECT_EQ(HostState("web"), clean);
  }

  // The steps in their order; a kill after step k leaves steps 0..k done.
  const std::string home = Home(kID);
  // The first four steps are done by hand through the same adapters, so the retry finds what a run
  // cut off there leaves. From the second step on it finds the subvolume in place and has to build
  // on it.
  std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"budget", [&] { ASSERT_TRUE(btrfs_->QgroupCreate(config_->apps_dir, kBudget).ok()); }},
      {"subvolume",
       [&] {
         store::App rec = row;
         rec.image_tag = workspace::ImageTag();
         ASSERT_TRUE(machine_->TEST_Workspace().EnsureAppSubvolume(rec, kBudget).ok());
       }},
      {"skeleton",
       [&] {
         // Only one of the skeleton's files is written, so the retry cannot take a home that is
         // there for a finished one: it has to write the whole set again to reach the clean state.
         ASSERT_TRUE(users_->WriteSkeleton(home, {{".hushlogin", ""}}).ok());  // part of it
       }},
      {"keys", [&] { ASSERT_TRUE(ssh_->WriteAuthorizedKeys(*ConfinedDir::Open(home), "web", {kKey}).ok()); }},
      // Everything up to the account done whole: a run that leaves the
      // port rules to a reconcile stops right there.
      {"account",
       [&] {
         // Holds back the port rules for as long as the variable lives, which leaves an account
         // without its rule, the state of a run stopped after Create.
         auto defer = Machine::TEST_DeferPortRules();
         ASSERT_TRUE(machine_->Provision(spec).ok());
       }},
  };
  for (size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE("killed after " + steps[k].first);
    reset();
    const bool whole = steps[k].first == "account";
    // For the account step the loop starts at k, because that step is a whole Provision and makes
    // the earlier pieces itself. For k = 2 it runs steps 0, 1 and 2 by hand.
    for (size_t i = whole ? k : 0; i <= k; ++i) steps[i].second();
    if (whole) {
      const std::string cut = HostState("web");
      refused();
      EXPECT_EQ(HostState("web"), cut);
      // A refused order writes no port rules, so the missing one has to come from the reconcile.
      // Without this call the state would lack the rule and differ from the clean one.
      machine_->TEST_ReconcilePortRules();  // the start-up's reconcile
    } else {
      auto st = machine_->Provision(spec);
      ASSERT_TRUE(st.ok()) << st.error().message();
    }
    EXPECT_EQ(HostState("web"), clean);
    // A second order changes nothing more.
    refused();
    EXPECT_EQ(HostState("web"), clean);
  }
}

// A chat returns right after the account check, so port 0, which an app would be refused for,
// passes. No account is made either, which is why the second order succeeds where an app's would
// get ErrAppExists.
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

// The seed is either the live subvolume of the app or a snapshot under .snapshots, by the seed's
// identifier and then the snapshot's. Both forks take the budget group of the new app and not the
// seed's: port 10002 gives 1/1131072.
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
  // The files come with the fork, and a skeleton would write over the seed's own. The keys are
  // still written for both copies, since they belong to the new order.
  EXPECT_TRUE(users_->skeletons().empty());
  EXPECT_EQ(ssh_->calls().size(), 2u);
}

// The seed's identifier is well formed, so the order passes the checks and fails at the fork. By
// then the group exists, and Provision returns without its undo, as neither a subvolume nor an
// account was made.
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
  // The cases are told apart by whether the subvolume exists when the step fails. If it does not,
  // Provision returns at once; if it does, the rollback deletes the account by name and then the
  // subvolume. The rollback asks for the account's deletion even where Create was never reached,
  // as with the keys and the skeleton.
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
    // Armed after SetUp, so the failure meets the provisioning and not the fixture's preparation.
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

// The cap is the one step whose failure does not end the provisioning: the app is finished without
// a limit and a warning is logged.
TEST_F(ProvisionTest, AFailedCapOnlyWarns) {
  workspace::LogCapture logs;
  btrfs_->FailNext("QgroupLimitExclusive", Error::New("quotas off"));
  ASSERT_TRUE(machine_->Provision(Spec("web", kID, 10001)).ok());
  EXPECT_THAT(logs.Text(), HasSubstr("Cannot cap the new app's disk budget"));
  EXPECT_TRUE(users_->Exists("web"));
}

// Accounts whose deletion removes the home, as userdel --remove does.
struct HomeRemovingUsers : unixuser::FakeService {
  // The home is read and removed before the base class drops the account, since afterwards there
  // would be no entry to read it from. The error code keeps a home that is already gone from
  // throwing.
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
    // Written after SetUp and before the order, so the file stands for data of an earlier life of
    // the app. It must be there unchanged after each failing step.
    WriteFile(Home(kID) + "/data.db", "precious");
    c.fail();
    ASSERT_FALSE(machine_->Provision(Spec("web", kID, 10001)).ok());
    EXPECT_EQ(workspace::ReadText(Home(kID) + "/data.db"), "precious");
    EXPECT_TRUE(btrfs_->Get(Subvolume()).has_value());
    EXPECT_THAT(BtrfsCalls(), Not(Contains(StartsWith("DeleteSubvolume"))));
    EXPECT_FALSE(users_->Exists("web"));
  }
}

// Identifiers and the port are checked before they become paths and a uid. The empty one and
// ../../etc fail on their length; 0123456789AB has the right length and fails on its capitals. The
// seed and the snapshot are checked in the same way, and port 9999 lies below the app ports.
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

// The helper keeps the name marked as tearing down for a while. Provision polls the mark and goes
// on once it is cleared, so the order succeeds late instead of failing, and no timeout is logged.
TEST_F(ProvisionTest, WaitsForASameNameTeardownToEnd) {
  PassingTeardown teardown(*machine_, "web");
  workspace::LogCapture logs;
  ASSERT_TRUE(machine_->Provision(Spec("web", kID, 10001)).ok());
  EXPECT_TRUE(teardown.cleared) << "provisioned while the teardown was under way";
  EXPECT_THAT(logs.Text(), Not(HasSubstr("Timed out waiting")));
}

// Provisioning and deprovisioning change one app's entry in the loaded
// port rules: no whole reload (no listing of the apps, no read of the
// accounts) per order. A refused update falls back to one, so the table
// never differs from what a reload gives.
TEST_F(ProvisionTest, PortRulesChangeByOneAppAndReloadWhenThatFails) {
  auto row = [&](const std::string& name, const std::string& id, int64_t port) {
    store::App a;
    a.id = id;
    a.name = name;
    a.port = port;
    ASSERT_TRUE(store_->AddApp(&a).ok());
  };
  ASSERT_TRUE(firewall_->Apply({}, {}).ok());  // as the start-up loads it
  const std::vector<std::pair<std::string, int64_t>> apps{
      {"app1", 10001}, {"app2", 10002}, {"app3", 10003}, {"app4", 10004}};
  for (size_t i = 0; i < apps.size(); i++) {
    const auto& [name, port] = apps[i];
    // Adding i to a number of twelve hexadecimal digits gives neighbours of the same length,
    // c00000000000 to c00000000003. The teardown below works out the same identifiers from the
    // same index.
    const std::string id = fmt::format("{:012x}", 0xc00000000000ULL + i);
    row(name, id, port);
    // The fourth app meets a firewall that refuses changes to single entries. The attempt is
    // recorded all the same, so the adds grow by one for each app, while the loads go from one to
    // two for this app alone.
    const bool refused = i == 3;
    if (refused) firewall_->FailElementsWith(Error::New("nft -f failed: exit status 1: Error: no such set"));
    ASSERT_TRUE(machine_->Provision(Spec(name, id, port)).ok()) << name;
    firewall_->FailElementsWith(std::nullopt);
    SCOPED_TRACE(name);
    EXPECT_EQ(firewall_->adds().size(), i + 1);
    EXPECT_EQ(firewall_->adds().back().port, port);
    EXPECT_EQ(firewall_->adds().back().uid, workspace::UIDFor(port));
    // Only the refused update reloads, with every app's rule.
    EXPECT_EQ(firewall_->calls().size(), refused ? 2u : 1u);
    EXPECT_EQ(firewall_->rules().size(), i + 1);
    const auto users = UserCalls();
    EXPECT_EQ(std::count(users.begin(), users.end(), "ReadAll"), refused ? 1 : 0);
  }
  ExpectPortRulesAsAReloadGives();
  const size_t loads = firewall_->calls().size();

  auto teardown = [&](const std::string& name, size_t i) {
    api::DeprovisionSpec d;
    d.name = name;
    d.id = fmt::format("{:012x}", 0xc00000000000ULL + i);
    d.unit = "vennic-app@" + d.id;
    d.container = "vennic-app-" + d.id;
    machine_->Deprovision(d);
  };
  teardown("app2", 1);
  EXPECT_THAT(firewall_->removes(), ElementsAre(10002));
  EXPECT_EQ(firewall_->calls().size(), loads);
  firewall_->FailElementsWith(Error::New("nft -f failed: exit status 1: Error: no such set"));
  teardown("app3", 2);
  firewall_->FailElementsWith(std::nullopt);
  EXPECT_THAT(firewall_->removes(), ElementsAre(10002, 10003));
  ASSERT_EQ(firewall_->calls().size(), loads + 1);
  // Of four apps two are torn down, so the reload writes the rules of app1 and app4. The test
  // leaves all four rows in the store, so a reload cannot go by the rows alone.
  EXPECT_EQ(firewall_->calls().back().rules.size(), 2u);
  ExpectPortRulesAsAReloadGives();
}

// Reuses the helpers of the provisioning tests. Deriving from the fixture does not run its tests a
// second time, as each TEST_F belongs to the class it names.
class DeprovisionTest : public ProvisionTest {
 protected:
  // An order in which everything is the app's own: unit and container follow the node's naming of
  // the identifier, and the uid is that of port 10001. Tests change single fields to see that part
  // skipped. With uid_known false the uid is ignored and no budget work is started.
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
  // Makes the app with two snapshots for a teardown to delete. The row has to be in the store
  // before the order, so that a load of the port rules finds the app.
  void ProvisionWeb() {
    if (!store_->App("web").ok()) {  // the store stays from case to case
      store::App row;
      row.id = kID;
      row.name = "web";
      row.port = 10001;
      ASSERT_TRUE(store_->AddApp(&row).ok());
    }
    ASSERT_TRUE(machine_->Provision(Spec("web", kID, 10001)).ok());
    for (const char* s : {"20261216-061300-manual-a1b2c3", "20261216-071300-auto-d4e5f6"}) {
      std::string path = config_->apps_dir + "/.snapshots/" + kID + "/" + s;
      btrfs_->AddSubvolume(path, {});
      std::filesystem::create_directories(path);
    }
    // A plain file between the snapshots is no subvolume. It has to go with the removal of the
    // whole directory, which comes after the snapshots are deleted.
    WriteFile(config_->apps_dir + "/.snapshots/" + kID + "/stray", "x");
  }
};

TEST_F(DeprovisionTest, RemovesEverythingAndTriesTheBudgetInTheBackground) {
  ProvisionWeb();
  ASSERT_TRUE(btrfs_->Groups().count(kBudget));
  workspace::LogCapture logs;
  machine_->Deprovision(Teardown(true));
  // Deprovision hands the budget group to a background task and returns. Without the wait, the
  // checks on QgroupTryDestroy and on its warning would race with that task.
  machine_->TEST_WaitBackground();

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
  // The mark is cleared when the block that deletes the app's things ends, before the port rules
  // and the budget. It must be gone afterwards, or a new app of this name would wait until its
  // time runs out.
  EXPECT_FALSE(machine_->TEST_IsTearingDown("web"));
  // The app's port goes without a whole reload.
  EXPECT_EQ(firewall_->calls().size(), 1u);
  EXPECT_THAT(firewall_->removes(), ElementsAre(10001));
  EXPECT_TRUE(firewall_->rules().empty());
  ExpectPortRulesAsAReloadGives();
  EXPECT_THAT(logs.Text(), HasSubstr("App teardown complete"));
  // The fake keeps the deleted subvolume's group in the budget, as btrfs
  // does until its use drains: the gentle destroy gives up with a warning.
  EXPECT_THAT(logs.Text(), HasSubstr("Budget qgroup still busy after teardown; the startup "
                                     "reconcile sweeps it uid=1065536"));
}

TEST_F(DeprovisionTest, AnUnknownUidLeavesTheBudget) {
  ProvisionWeb();
  machine_->Deprovision(Teardown(false));
  machine_->TEST_WaitBackground();
  EXPECT_TRUE(btrfs_->Groups().count(kBudget));
  EXPECT_THAT(BtrfsCalls(), Not(Contains(StartsWith("QgroupTryDestroy"))));
}

// Failures of the unit and of the account are logged and the teardown goes on, so an order for an
// app that was never here still reaches its last line and clears its mark.
TEST_F(DeprovisionTest, AnAppThatIsNotHereCompletesQuietly) {
  workspace::LogCapture logs;
  systemd_->FailNext("DisableNow", Error::New("Unit vennic-app@0123456789ab.service not loaded."));
  users_->FailNext("Delete", Error::New("userdel: user 'web' does not exist"));
  machine_->Deprovision(Teardown(true));
  machine_->TEST_WaitBackground();
  EXPECT_THAT(logs.Text(), HasSubstr("Cannot disable the app's unit; reconciling at next start"));
  EXPECT_THAT(logs.Text(),
              HasSubstr("Cannot delete the app's unix user; a later create at this uid cleans up"));
  EXPECT_THAT(logs.Text(), HasSubstr("App teardown complete"));
  EXPECT_FALSE(machine_->TEST_IsTearingDown("web"));
}

// An account adapter that runs a probe when an account is deleted.
struct DeleteProbe : unixuser::FakeService {
  // Called before the account is deleted, so a probe sees the host in the middle of a teardown and
  // can hold it there. While it is empty, deletions run as usual.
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
  // Set after ProvisionWeb, so that the probe sees the teardown's deletion and nothing before it.
  // A mark set too late or cleared too early would leave the variable false.
  probe->on_delete = [&] { marked = machine_->TEST_IsTearingDown("web"); };
  machine_->Deprovision(Teardown(false));
  EXPECT_TRUE(marked) << "not marked while the account was deleted";
  EXPECT_FALSE(machine_->TEST_IsTearingDown("web"));
}

// An identifier that is empty or leaves the apps directory must never
// remove the apps directory or anything outside the app's own subvolume.
TEST_F(DeprovisionTest, AForeignIdentifierRemovesNoFiles) {
  std::string other = AddApp("other");
  WriteFile(config_->apps_dir + "/" + other + "/home/app/keep", "x");
  WriteFile(tmp_.path() + "/outside/keep", "x");
  for (std::string id : {"", "..", "../outside", "."}) {
    auto spec = Teardown(false);
    spec.id = id;
    machine_->Deprovision(spec);
  }
  EXPECT_TRUE(Exists(config_->apps_dir + "/" + other + "/home/app/keep"));
  EXPECT_TRUE(Exists(tmp_.path() + "/outside/keep"));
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

// A teardown that outlasts the wait would delete what a provisioning of the
// same name makes meanwhile: the provisioning fails and makes nothing, and
// succeeds once the teardown has ended.
TEST_F(DeprovisionTest, AProvisioningNeverStartsUnderARunningTeardown) {
  auto probe = std::make_shared<DeleteProbe>();
  users_ = probe;
  btrfs_ = std::make_shared<btrfs::FakeBtrfs>(true);
  SetUp();
  ProvisionWeb();
  // Two signals in opposite directions: entered tells the test that the teardown has reached the
  // account's deletion, release lets it go on. Waiting for the first makes sure the name is
  // already marked when the provisioning starts.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  bool held = false;
  probe->on_delete = [&] {
    // Holds the first deletion only. A later one must pass straight through, as setting the same
    // promise twice throws.
    if (std::exchange(held, true)) return;
    entered.set_value();
    released.wait();  // the account deletion hangs past the wait
  };
  std::thread teardown([&] { machine_->Deprovision(Teardown(false)); });
  entered.get_future().wait();

  const size_t btrfs_before = btrfs_->Calls().size();
  const size_t users_before = users_->calls().size();
  workspace::LogCapture logs;
  // Blocks until the wait for the teardown runs out, since nothing releases the deletion before
  // this call returns.
  auto st = machine_->Provision(Spec("web", kID, 10001));
  // The teardown is released and joined before the first ASSERT. An ASSERT that fails leaves the
  // function at once, and destroying a thread that is still joinable ends the whole test program.
  release.set_value();
  teardown.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "a teardown of \"web\" is still under way on this node; try again once it has ended");
  EXPECT_THAT(logs.Text(),
              HasSubstr("Timed out waiting for a same-name teardown; not going ahead app=web"));
  auto btrfs_calls = BtrfsCalls();
  auto user_calls = UserCalls();
  // Only the teardown's own steps ran in the meantime.
  for (size_t i = btrfs_before; i < btrfs_calls.size(); ++i) {
    EXPECT_THAT(btrfs_calls[i], Not(StartsWith("Qgroup"))) << "budget touched";
    EXPECT_THAT(btrfs_calls[i], Not(StartsWith("Snapshot"))) << "subvolume made";
  }
  for (size_t i = users_before; i < user_calls.size(); ++i) {
    EXPECT_THAT(user_calls[i], Not(StartsWith("Create"))) << "account made";
  }

  // The same order now succeeds: the mark is cleared and the old account is gone, so neither the
  // wait nor the account check stops it.
  ASSERT_TRUE(machine_->Provision(Spec("web", kID, 10001)).ok()) << "after the teardown";
  EXPECT_TRUE(users_->Exists("web"));
  EXPECT_TRUE(Exists(Home(kID)));
}

// Orders that name what is not the app's own. Each runs against the fakes
// over a node with two genuine apps (web and shop) and accounts that are not
// app accounts; none of the listed calls may run, the skip is logged, and
// the rest of the teardown goes on.
TEST_F(DeprovisionTest, OrdersForWhatIsNotTheAppsOwnAreSkipped) {
  const std::string shop = "bbbbbbbbbbbb", stray = "cccccccccccc", low = "dddddddddddd";
  // An order for name whose id, unit and container follow the node's naming.
  auto named = [](std::string name, std::string id) {
    // Captures by value, since name and id are parameters of the outer function and end with it,
    // while the order is applied much later in the loop.
    return [=](api::DeprovisionSpec& s) {
      s.name = name;
      s.id = id;
      s.unit = "vennic-app@" + id;
      s.container = "vennic-app-" + id;
    };
  };
  struct Case {
    std::string what;
    std::function<void(api::DeprovisionSpec&)> order;
    // Matched as prefixes, so a bare DeleteSubvolume forbids the deletion of any subvolume. The
    // required calls below are compared whole: there DisableNow with the .service suffix and
    // without it are two different calls.
    std::vector<std::string> forbidden;  // calls that must not run
    std::vector<std::string> required;   // the rest, which must
    std::string warning;
  } cases[] = {
      {"root with a foreign unit and container",
       [](api::DeprovisionSpec& s) {
         s.name = "root";
         s.id = "";
         s.unit = "ssh.service";
         s.container = "not-an-app";
       },
       {"Delete root", "KillProcesses root", "DisableNow ssh.service", "ResetFailed ssh.service",
        "RemoveForce not-an-app", "DeleteSubvolume"},
       {},
       "Skipping an account that is not an app account of this node app=root"},
      {"an account whose home is elsewhere", named("mallory", stray),
       {"Delete mallory"},
       {"DisableNow vennic-app@" + stray, "RemoveForce vennic-app-" + stray,
        "DeleteSubvolume APPS/" + stray},
       "is not the home of app " + stray},
      {"a uid below the app range", named("lowuid", low),
       {"Delete lowuid"},
       {"DisableNow vennic-app@" + low, "DeleteSubvolume APPS/" + low},
       "its uid 1000 is below the app range"},
      {"a foreign unit", [](api::DeprovisionSpec& s) { s.unit = "ssh.service"; },
       {"DisableNow ssh.service", "ResetFailed ssh.service"},
       {"RemoveForce vennic-app-" + std::string(kID), "DeleteSubvolume APPS/" + std::string(kID),
        "Delete web"},
       "Skipping a unit that is not the app's own app=web unit=ssh.service"},
      {"a foreign container", [](api::DeprovisionSpec& s) { s.container = "not-an-app"; },
       {"RemoveForce not-an-app"},
       {"DisableNow vennic-app@" + std::string(kID), "DeleteSubvolume APPS/" + std::string(kID),
        "Delete web"},
       "Skipping a container that is not the app's own app=web container=not-an-app"},
      {"another app's identifier", named("web", shop),
       {"DisableNow vennic-app@" + shop, "RemoveForce vennic-app-" + shop,
        "DeleteSubvolume APPS/" + shop, "Delete web", "Delete shop"},
       {},
       "Skipping the files, unit and container of an identifier that is not the app's own app=web"},
      {"the genuine app, its unit with the suffix",
       [](api::DeprovisionSpec& s) { s.unit = "vennic-app@" + std::string(kID) + ".service"; },
       {},
       {"DisableNow vennic-app@" + std::string(kID) + ".service",
        "RemoveForce vennic-app-" + std::string(kID), "DeleteSubvolume APPS/" + std::string(kID),
        "Delete web"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    users_ = std::make_shared<unixuser::FakeService>();
    systemd_ = std::make_shared<systemd::FakeSystemd>();
    podman_ = std::make_shared<podman::FakePodman>();
    firewall_ = std::make_shared<nftables::FakeService>();
    btrfs_ = std::make_shared<btrfs::FakeBtrfs>(true);
    std::filesystem::remove_all(config_->apps_dir);
    SetUp();
    ProvisionWeb();
    ASSERT_TRUE(machine_->Provision(Spec("shop", shop, 10002)).ok());
    store::App shop_row;
    shop_row.id = shop;
    shop_row.name = "shop";
    shop_row.port = 10002;
    if (!store_->App("shop").ok()) {  // the store stays from case to case
      ASSERT_TRUE(store_->AddApp(&shop_row).ok());
    }
    machine_->TEST_ReconcilePortRules();  // shop's row came after its account
    users_->Add("root", {.home = "/root", .uid = 0, .gid = 0, .app = false});
    // Its uid lies in the app range, so the home alone gives it away. The account after it is the
    // reverse: the home fits its identifier and the uid of 1000 does not.
    users_->Add("mallory", {.home = "/home/mallory", .uid = 1200000, .gid = 1200000});
    users_->Add("lowuid", {.home = Home(low), .uid = 1000, .gid = 1000});
    // Gives the two stray identifiers a subvolume with a file in it. Their accounts must be left
    // alone while these files are still deleted, as the parts of an order are judged one by one.
    for (const auto& id : {stray, low}) {
      btrfs_->AddSubvolume(Subvolume(id), {});
      WriteFile(Home(id) + "/left", "x");
    }
    // Both provisionings have already left calls in these lists. Only what follows the two counts
    // is searched, as otherwise the setup's calls could meet a requirement or break a ban.
    const size_t btrfs_before = btrfs_->Calls().size();
    const size_t users_before = users_->calls().size();
    auto spec = Teardown(false);
    c.order(spec);

    workspace::LogCapture logs;
    machine_->Deprovision(spec);
    machine_->TEST_WaitBackground();
    // The calls of the teardown alone.
    const auto user_calls = UserCalls();
    const auto btrfs_calls = BtrfsCalls();
    std::vector<std::string> calls(user_calls.begin() + users_before, user_calls.end());
    calls.insert(calls.end(), btrfs_calls.begin() + btrfs_before, btrfs_calls.end());
    for (const auto& call : systemd_->Calls()) calls.push_back(call);
    for (const auto& call : podman_->Calls()) calls.push_back(call);
    for (const auto& f : c.forbidden) EXPECT_THAT(calls, Not(Contains(StartsWith(f))));
    for (const auto& r : c.required) EXPECT_THAT(calls, Contains(r));
    if (!c.warning.empty()) {
      EXPECT_THAT(logs.Text(), HasSubstr(c.warning));
    }
    EXPECT_THAT(logs.Text(), HasSubstr("App teardown complete app=" + spec.name));
    // Holds in each case, whether the account was deleted or left: an account that stays keeps its
    // port rule, and one that goes takes its rule along.
    ExpectPortRulesAsAReloadGives();
    EXPECT_FALSE(machine_->TEST_IsTearingDown(spec.name));
    // What was not the order's stays.
    EXPECT_TRUE(users_->Exists("root"));
    // No order here is for the app shop by name, so its account and home must outlast each case,
    // including the one that carries its identifier.
    EXPECT_TRUE(users_->Exists("shop"));
    EXPECT_TRUE(Exists(Home(shop)));
  }
}

}  // namespace
}  // namespace vennic::node
