#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <tuple>

#include "base/defer.h"
#include "base/log.h"
#include "base/mutex.h"
#include "node/api/testing/mock.h"
#include "node/machine.h"
#include "node/testing/fixture.h"
#include "system/run/runner.h"
#include "testsupport/namespaces.h"
#include "workspace/names.h"
#include "testsupport/tempdir.h"

namespace vennic::node {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOBu+UKOy0o7E1BNRPI2dUhjymN30DylsBKWHRmdi91E ed25519";
// What podman is asked for to tell a foreign container.
constexpr const char* kMountsFormat = "{{.Rootfs}}\n{{range .Mounts}}{{.Source}}\n{{end}}";
// A snapshot of each app, named after its id.
std::string SnapshotOf(const std::string& id) { return "20261216-090000-manual-" + id.substr(6); }

class ReconcileTest : public MachineFixture {
 protected:
  void SetUp() override {
    btrfs_ = std::make_shared<btrfs::FakeBtrfs>(/*on_disk=*/true);
    Build({});
    log::SetSink([this](std::string_view line) {
      MutexLock lock(log_mu_);
      logs_ += line;
    });
  }
  void TearDown() override { log::SetSink(nullptr); }

  std::string Logs() {
    MutexLock lock(log_mu_);
    return logs_;
  }

  const std::string& AppsDir() const { return config_->apps_dir; }

  // The host items of one app, placed as a provisioning, a deploy, a
  // snapshot and a move would leave them.
  struct Things {
    std::string id, name, budget, base;
  };
  Things Place(const std::string& id, const std::string& name, int64_t port) {
    int64_t uid = workspace::UIDFor(port);
    Things t{id, name, "1/" + std::to_string(uid), "base-" + id};
    systemd_->SetUnit(workspace::UnitName(id), {.enabled = true, .state = "active"});
    podman_->AddContainer(workspace::ContainerName(id), {.running = true});
    podman_->SetInspect(workspace::ContainerName(id), kMountsFormat,
                        AppsDir() + "/" + id + ":idmap\n/usr/lib/vennic/bin/vennic-app\n");
    btrfs_->AddSubvolume(AppsDir() + "/" + id, {});
    WriteFile(Home(id) + "/app.py", "print(1)\n");
    users_->Add(name, {.home = Home(id), .uid = uid, .gid = uid});
    users_->AddGroup(name, uid);
    EXPECT_TRUE(btrfs_->QgroupCreate(AppsDir(), t.budget).ok());
    btrfs_->AddSubvolume(AppsDir() + "/.snapshots/" + id + "/" + SnapshotOf(id), {});
    btrfs_->AddSubvolume(AppsDir() + "/.recvbases/" + t.base + "/rootfs", {});
    btrfs_->AddSubvolume(AppsDir() + "/.moves/" + id + "-recv/" + id, {});
    btrfs_->AddSubvolume(AppsDir() + "/.moves/" + id + ".live-basis", {});
    return t;
  }

  // A store row for the things, snapshot and base included.
  void Record(const Things& t, int64_t port) {
    store::App a;
    a.id = t.id;
    a.name = t.name;
    a.port = port;
    a.uid = workspace::UIDFor(port);
    a.base_uuid = t.base;
    ASSERT_TRUE(store_->AddApp(&a).ok());
    store::Snapshot s;
    s.id = SnapshotOf(t.id);
    s.app_name = t.name;
    ASSERT_TRUE(store_->PutMovedSnapshots(t.name, {s}).ok());
  }

  // Which of the things are still on the host.
  std::vector<std::string> Present(const Things& t) {
    std::vector<std::string> out;
    if (systemd_->Get(workspace::UnitName(t.id)).enabled) out.push_back("unit");
    if (podman_->Get(workspace::ContainerName(t.id))) out.push_back("container");
    if (fs::exists(AppsDir() + "/" + t.id)) out.push_back("subvolume");
    if (users_->Get(t.name)) out.push_back("account");
    if (users_->groups().contains(t.name)) out.push_back("group");
    if (btrfs_->Groups().contains(t.budget)) out.push_back("budget");
    if (fs::exists(AppsDir() + "/.snapshots/" + t.id + "/" + SnapshotOf(t.id))) out.push_back("snapshot");
    if (fs::exists(AppsDir() + "/.recvbases/" + t.base)) out.push_back("base");
    if (fs::exists(AppsDir() + "/.moves/" + t.id + "-recv")) out.push_back("receive staging");
    if (fs::exists(AppsDir() + "/.moves/" + t.id + ".live-basis")) out.push_back("send basis");
    return out;
  }

  static std::vector<std::string> All() {
    return {"unit",     "container", "subvolume", "account",         "group",
            "budget",   "snapshot",  "base",      "receive staging", "send basis"};
  }
  // What a kept app keeps through any number of passes: a send's basis and
  // a receive's staging are leftovers once no send or receive uses them.
  static std::vector<std::string> Kept() {
    return {"unit", "container", "subvolume", "account", "group", "budget", "snapshot", "base"};
  }

  static api::DesiredState Desired(std::vector<api::AppDesired> apps) {
    api::DesiredState d;
    d.apps = std::move(apps);
    return d;
  }
  static api::AppDesired App(const std::string& id, const std::string& name, int64_t port) {
    api::AppDesired a;
    a.id = id;
    a.name = name;
    a.port = port;
    return a;
  }

  Mutex log_mu_;
  std::string logs_ GUARDED_BY(log_mu_);
};

TEST_F(ReconcileTest, ALeftoverGoesOnlyAtTheSecondPassThatFindsIt) {
  Things kept = Place("aaaaaaaaaaaa", "kept", 10001);
  Record(kept, 10001);
  Things gone = Place("bbbbbbbbbbbb", "gone", 10002);
  Things gone2 = Place("cccccccccccc", "gone-too", 10003);

  EXPECT_THAT(machine_->TEST_RemoveLeftovers(), IsEmpty());
  EXPECT_EQ(Present(gone), All());
  EXPECT_EQ(Present(gone2), All());

  // Unit ids, then container ids, then subvolume names, then accounts.
  EXPECT_THAT(machine_->TEST_RemoveLeftovers(),
              ElementsAre(gone.id, gone2.id, gone.id, gone2.id, gone.id, gone2.id, "gone",
                          "gone-too"));
  EXPECT_THAT(Present(gone), IsEmpty());
  EXPECT_THAT(Present(gone2), IsEmpty());
  EXPECT_EQ(Present(kept), Kept());
  EXPECT_FALSE(fs::exists(AppsDir() + "/.snapshots/" + gone.id)) << "emptied app directory stays";
  EXPECT_THAT(Logs(), HasSubstr("INFO Removed leftovers of deleted apps apps=\"[bbbbbbbbbbbb"));
  EXPECT_THAT(systemd_->Calls(), ::testing::Contains("ResetFailed vennic-app@bbbbbbbbbbbb"));
}

// The container a base export killed before its end left goes at the
// second pass that finds it; another installation's export stays.
TEST_F(ReconcileTest, AnExportContainerOfAKilledExportGoesAtTheSecondPass) {
  const std::string own = workspace::ExportContainerName("0123456789ab", AppsDir());
  const std::string other = workspace::ExportContainerName("0123456789ab", "/srv/other-apps");
  podman_->AddContainer(own, {});
  podman_->AddContainer(other, {});
  EXPECT_THAT(machine_->TEST_RemoveLeftovers(), IsEmpty());
  EXPECT_TRUE(podman_->Get(own).has_value()) << "removed on first sight";
  EXPECT_THAT(machine_->TEST_RemoveLeftovers(), IsEmpty());
  EXPECT_FALSE(podman_->Get(own).has_value());
  EXPECT_TRUE(podman_->Get(other).has_value());
  EXPECT_THAT(Logs(), HasSubstr("INFO Removed the container of a base export cut short container=" + own));
}

TEST_F(ReconcileTest, AnAppControlStopsListingGoesAtTheSecondReconcile) {
  Things stays = Place("aaaaaaaaaaaa", "stays", 10001);
  Things dropped = Place("bbbbbbbbbbbb", "dropped", 10002);
  Record(stays, 10001);
  Record(dropped, 10002);  // still in the store: the desired state decides

  auto desired = Desired({App(stays.id, "stays", 10001)});
  EXPECT_THAT(machine_->Reconcile(desired), IsEmpty());
  EXPECT_EQ(Present(dropped), All());
  EXPECT_THAT(machine_->Reconcile(desired),
              ElementsAre(dropped.id, dropped.id, dropped.id, "dropped"));
  EXPECT_EQ(Present(stays), Kept());
  // Its store row still names its budget, snapshot and base.
  EXPECT_THAT(Present(dropped), ElementsAre("budget", "snapshot", "base"));
}

TEST_F(ReconcileTest, BudgetsSnapshotsAndBasesGoByTheStoreRecords) {
  // A row without a uid still names the budget its port gave it.
  std::string blog = AddApp("blog");
  Things shop = Place("aaaaaaaaaaaa", "shop", 10005);
  Record(shop, 10005);
  const std::string blog_budget = "1/" + std::to_string(workspace::UIDFor(store_->App("blog")->port));
  ASSERT_TRUE(btrfs_->QgroupCreate(AppsDir(), blog_budget).ok());
  ASSERT_TRUE(btrfs_->QgroupCreate(AppsDir(), "1/999").ok());
  const std::string stray_snapshot = AppsDir() + "/.snapshots/" + shop.id + "/20261216-100000-auto-999999";
  btrfs_->AddSubvolume(stray_snapshot, {});
  btrfs_->AddSubvolume(AppsDir() + "/.recvbases/base-nobody/rootfs", {});

  machine_->TEST_RemoveLeftovers();
  EXPECT_TRUE(btrfs_->Groups().contains("1/999"));
  EXPECT_TRUE(fs::exists(stray_snapshot));
  EXPECT_TRUE(fs::exists(AppsDir() + "/.recvbases/base-nobody"));
  EXPECT_THAT(machine_->TEST_RemoveLeftovers(), IsEmpty()) << "budgets, snapshots and bases are not listed";

  EXPECT_FALSE(btrfs_->Groups().contains("1/999"));
  EXPECT_FALSE(fs::exists(stray_snapshot));
  EXPECT_FALSE(fs::exists(AppsDir() + "/.recvbases/base-nobody"));
  EXPECT_TRUE(btrfs_->Groups().contains(blog_budget));
  EXPECT_EQ(Present(shop), Kept());
  EXPECT_THAT(Logs(), HasSubstr("INFO Removed a stray budget qgroup group=1/999"));
  EXPECT_THAT(Logs(), HasSubstr("INFO Removed a retained base image no app shares base=base-nobody"));
}

// A budget group that an operation in progress claims (a receive spanning
// several passes) is no leftover, however many passes see it.
TEST_F(ReconcileTest, AClaimedBudgetIsNoLeftover) {
  ASSERT_TRUE(btrfs_->QgroupCreate(AppsDir(), "1/4000000").ok());
  {
    Machine::HeldBudget claim(machine_->TEST_ClaimBudget("1/4000000"));
    for (int i = 0; i < 3; ++i) machine_->TEST_RemoveLeftovers();
    EXPECT_TRUE(btrfs_->Groups().contains("1/4000000"));
  }
  machine_->TEST_RemoveLeftovers();
  machine_->TEST_RemoveLeftovers();
  EXPECT_FALSE(btrfs_->Groups().contains("1/4000000"));
}

TEST_F(ReconcileTest, WhatIsNeverALeftover) {
  // Desired apps the store does not know yet, whatever their state.
  Things fresh = Place("d00000000001", "fresh", 10001);
  Things moving = Place("d00000000002", "moving", 10002);
  Things chat = Place("d00000000003", "chat", 10003);
  auto desired = [&] {
    std::vector<api::AppDesired> apps;
    for (const Things* t : {&fresh, &moving, &chat}) {
      auto a = App(t->id, t->name, 10001 + static_cast<int64_t>(apps.size()));
      a.base_uuid = t->base;
      store::Snapshot snap;
      snap.id = SnapshotOf(t->id);
      a.snapshots.push_back(snap);
      apps.push_back(a);
    }
    apps[1].in_transit = true;
    apps[2].kind = "chat";
    apps[2].uid = workspace::UIDFor(10003);
    apps[2].port = 0;
    return Desired(apps);
  }();
  // An app whose teardown is under way removes its things itself.
  Things leaving = Place("d00000000004", "leaving", 10004);
  Record(leaving, 10004);
  machine_->TEST_SetTearingDown("leaving", true);
  // Another installation's container and its unit.
  systemd_->SetUnit("vennic-app@e00000000005", {.enabled = true, .state = "active"});
  podman_->AddContainer("vennic-app-e00000000005", {});
  podman_->SetInspect("vennic-app-e00000000005", kMountsFormat,
                      "\n/srv/other/apps/e00000000005/home/app\n" + AppsDir() + "x/y\n");
  // Accounts that are not an app's of this node.
  users_->Add("stub", {.home = "/var/lib/vennic/relay/relay-stubs/stub"});
  users_->Add("www", {.home = "/var/www"});
  users_->Add("operator", {.home = AppsDir() + "/f00000000006/home/app", .app = false});
  // Names in apps-dir that are no app's subvolume.
  btrfs_->AddSubvolume(AppsDir() + "/.bases/base-1", {});
  WriteFile(AppsDir() + "/notes", "not a subvolume\n");
  systemd_->SetUnit("vennic-app@a@b", {.enabled = true, .state = "active"});

  for (int pass = 0; pass < 3; pass++) {
    EXPECT_THAT(machine_->Reconcile(desired), IsEmpty()) << "pass " << pass;
  }
  EXPECT_EQ(Present(fresh), Kept());
  EXPECT_EQ(Present(moving), Kept());
  EXPECT_EQ(Present(chat), Kept());
  EXPECT_EQ(Present(leaving), Kept());
  EXPECT_TRUE(systemd_->Get("vennic-app@e00000000005").enabled);
  EXPECT_TRUE(podman_->Get("vennic-app-e00000000005"));
  // Its unit and its container are judged by one look at it a pass.
  const std::vector<std::string> podman_calls = podman_->Calls();
  EXPECT_EQ(std::count_if(podman_calls.begin(), podman_calls.end(),
                          [](const std::string& c) {
                            return c.starts_with("Inspect vennic-app-e00000000005");
                          }),
            3);
  for (const char* name : {"stub", "www", "operator"}) EXPECT_TRUE(users_->Get(name)) << name;
  EXPECT_TRUE(fs::exists(AppsDir() + "/.bases/base-1"));
  EXPECT_TRUE(fs::exists(AppsDir() + "/notes"));
  EXPECT_TRUE(systemd_->Get("vennic-app@a@b").enabled);
}

// A send killed (or its clean-up failed) leaves its basis, a read-only copy
// of the whole app: it goes at the second pass that finds no send using it,
// also for an app this node keeps.
TEST_F(ReconcileTest, ASendsBasisGoesOnceNoSendUsesIt) {
  Things kept = Place("aaaaaaaaaaaa", "kept", 10001);
  Record(kept, 10001);
  const std::string basis = AppsDir() + "/.moves/" + kept.id + ".live-basis";
  {
    Defer unmark(machine_->TEST_MarkSending(kept.id));
    for (int pass = 0; pass < 3; pass++) machine_->TEST_RemoveLeftovers();
    EXPECT_TRUE(fs::exists(basis)) << "a send under way uses it";
  }
  machine_->TEST_RemoveLeftovers();
  EXPECT_TRUE(fs::exists(basis)) << "never on first sight";
  EXPECT_THAT(machine_->TEST_RemoveLeftovers(), IsEmpty()) << "staging is not listed";
  EXPECT_EQ(Present(kept), Kept());
  EXPECT_THAT(Logs(), HasSubstr("INFO Removed orphaned move staging path=" + basis));
}

// An account creation cut short after groupadd, the app then given up by
// control, leaves its group: it goes at the second pass. Groups of an
// account, of an app kept by the store or the desired state, of an
// account being made, or outside the app range stay.
TEST_F(ReconcileTest, AnAppGroupWithoutItsAccountGoesAtTheSecondPass) {
  Things kept = Place("aaaaaaaaaaaa", "kept", 10001);
  Record(kept, 10001);
  users_->AddGroup("gone", workspace::UIDFor(10002));
  users_->AddGroup("claimed", workspace::UIDFor(10003));
  users_->AddGroup("moving", workspace::UIDFor(10004));
  users_->AddGroup("staff", 50);
  users_->AddGroup("vennic-apps", workspace::UIDFor(10006));
  users_->Add("www", {.home = "/var/www", .uid = workspace::UIDFor(10007), .gid = workspace::UIDFor(10007),
                      .app = false});
  users_->AddGroup("www", workspace::UIDFor(10007));
  auto moving = App("d00000000004", "moving", 10004);
  moving.in_transit = true;
  auto desired = Desired({App(kept.id, "kept", 10001), moving});
  const auto before = users_->groups();
  {
    Machine::HeldBudget claim(machine_->TEST_ClaimBudget(BudgetGroup(workspace::UIDFor(10003))));
    machine_->Reconcile(desired);
    EXPECT_EQ(users_->groups(), before) << "never on first sight";
    EXPECT_THAT(machine_->Reconcile(desired), IsEmpty()) << "groups are not listed";
  }
  auto want = before;
  want.erase("gone");
  EXPECT_EQ(users_->groups(), want);
  EXPECT_THAT(Logs(), HasSubstr("INFO Removed a stray app group group=gone"));
  EXPECT_EQ(Present(kept), Kept());
}

// A rename killed after usermod that control then never sent again: the
// desired state keeps the old name, and the account, found under the new
// one by its home and uid, gets it back with its group instead of the app
// failing to provision for ever.
TEST_F(ReconcileTest, AnAccountARenameLeftUnderItsNewNameGetsTheDesiredNameBack) {
  const std::string id = "aaaaaaaaaaaa";
  const int64_t uid = workspace::UIDFor(10001);
  store::App a;
  a.id = id;
  a.name = "old";
  a.port = 10001;
  ASSERT_TRUE(store_->AddApp(&a).ok());
  btrfs_->AddSubvolume(AppsDir() + "/" + id, {});
  WriteFile(Home(id) + "/app.py", "print(1)\n");
  users_->Add("new", {.home = Home(id), .uid = uid, .gid = uid});
  users_->AddGroup("old", uid);

  auto desired = App(id, "old", 10001);
  desired.ssh_keys = std::vector<std::string>{kKey};
  for (int pass = 0; pass < 3; pass++) machine_->Reconcile(Desired({desired}));
  EXPECT_FALSE(users_->Get("new"));
  ASSERT_TRUE(users_->Get("old"));
  EXPECT_EQ(users_->Get("old")->home, Home(id));
  EXPECT_EQ(users_->groups(), (std::map<std::string, int64_t>{{"old", uid}}));
  for (const auto& call : users_->calls()) EXPECT_NE(call.op, "Create");
  EXPECT_THAT(Logs(), Not(HasSubstr("Cannot provision")));
  EXPECT_THAT(Logs(), HasSubstr("INFO Gave an app account back the name control lists app=old from=new"));
}

TEST_F(ReconcileTest, ALeftoverMissedByOnePassNeedsTwoMoreToGo) {
  const std::string id = "bbbbbbbbbbbb";
  const std::vector<std::string> all = All();
  // What a returning record keeps: a staging of no running receive and a
  // basis of no running send go all the same.
  const std::vector<std::string> kept_unrecorded = {"unit",    "container", "subvolume",
                                                    "account", "group",     "budget"};
  struct Case {
    std::string name;
    std::function<void()> second_pass;  // what happens before the second pass
    std::vector<std::string> after_second, after_third;
  };
  Case cases[] = {
      {"container listing fails",
       [this] { podman_->FailNext("Names", Errorf("podman ps failed")); },
       {"container"},
       {"container"}},
      {"unit listing fails",
       [this] { systemd_->FailNext("ListUnits", Errorf("systemctl failed")); }, all, all},
      // The record keeps the id's unit, container, subvolume, account,
      // staging and (by its port) budget; snapshots and bases go by records.
      {"app record comes back",
       [this, id] {
         store::App a;
         a.id = id;
         a.name = "gone";
         a.port = 10002;
         ASSERT_TRUE(store_->AddApp(&a).ok());
       },
       kept_unrecorded, kept_unrecorded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build({});  // a daemon start: no pass before
    Things t = Place(id, "gone", 10002);
    machine_->TEST_RemoveLeftovers();
    c.second_pass();
    machine_->TEST_RemoveLeftovers();
    EXPECT_EQ(Present(t), c.after_second) << "after the second pass";
    (void)store_->RemoveApp("gone");
    machine_->TEST_RemoveLeftovers();
    EXPECT_EQ(Present(t), c.after_third) << "after the third pass";
    machine_->TEST_RemoveLeftovers();
    EXPECT_THAT(Present(t), IsEmpty()) << "after the fourth pass";
  }
}

TEST_F(ReconcileTest, DesiredAppsGetKeysLimitsAndTheirHomeBack) {
  std::string shop = AddApp("shop");
  std::string talk = AddApp("talk");
  std::string mover = AddApp("mover");
  users_->Add("shop", {.home = "/old/apps/" + shop + "/home/app", .uid = 1065536, .gid = 1065536});
  users_->Add("talk", {.home = Home(talk), .uid = 5000000, .gid = 5000000});
  users_->Add("mover", {.home = Home(mover), .uid = 1196608, .gid = 1196608});
  std::vector<api::AppDesired> apps;
  for (const auto& [id, name] : {std::pair{shop, "shop"}, {talk, "talk"}, {mover, "mover"}}) {
    auto a = App(id, name, 10001);
    a.ssh_keys = std::vector<std::string>{kKey};
    a.memory_mb = 512;
    a.cpu_milli = 250;
    a.disk_mb = 700;
    apps.push_back(a);
  }
  apps[1].kind = "chat";
  apps[2].in_transit = true;

  machine_->Reconcile(Desired(apps));

  EXPECT_EQ(users_->Get("shop")->home, Home(shop));
  EXPECT_THAT(Logs(), HasSubstr("INFO Healed a stale app home app=shop from=/old/apps/"));
  auto writes = ssh_->calls();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].account, "shop");
  EXPECT_THAT(writes[0].keys, ElementsAre(kKey));
  EXPECT_EQ(machine_->MemoryLimit("shop"), 512);
  EXPECT_EQ(machine_->TEST_CPULimit("shop"), 250);
  EXPECT_EQ(machine_->DiskLimit("shop"), 700);
  for (const char* skipped : {"talk", "mover"}) {
    EXPECT_EQ(machine_->MemoryLimit(skipped), 0) << skipped;
    EXPECT_EQ(machine_->DiskLimit(skipped), 0) << skipped;
  }
  for (const auto& call : users_->calls()) {
    EXPECT_NE(call.op, "Create") << "nothing is provisioned";
    if (call.op == "SetHome") {
      EXPECT_EQ(call.args[0], "shop");
    }
  }
}

TEST_F(ReconcileTest, ADiskSizeWhoseBytesDoNotFitLeavesTheCapAsItWas) {
  Things t = Place("0123456789ab", "shop", 10001);
  Record(t, 10001);
  auto a = App(t.id, t.name, 10001);
  a.disk_mb = 500;
  machine_->Reconcile(Desired({a}));
  ASSERT_EQ(btrfs_->Limit(t.budget), 500);
  // The cap in place is compared with the new size in bytes.
  a.disk_mb = 8796093022208;
  machine_->Reconcile(Desired({a}));
  EXPECT_EQ(btrfs_->Limit(t.budget), 500);
  EXPECT_THAT(Logs(), HasSubstr("a disk size of 8796093022208 MB is out of range"));
}

// The host commands the fakes were asked for after the first `skip` of each
// fake; account lookups read the account database, not a command.
struct CommandMark {
  size_t btrfs = 0, systemd = 0, podman = 0, users = 0, firewall = 0;
};

TEST_F(ReconcileTest, ASteadyPassRunsTheSameCommandsForAnyNumberOfApps) {
  auto mark = [&] {
    return CommandMark{btrfs_->Calls().size(), systemd_->Calls().size(), podman_->Calls().size(),
                       users_->calls().size(), firewall_->calls().size()};
  };
  auto since = [&](const CommandMark& m) {
    std::vector<std::string> out;
    auto tail = [&](const std::vector<std::string>& calls, size_t from) {
      out.insert(out.end(), calls.begin() + static_cast<ptrdiff_t>(from), calls.end());
    };
    tail(btrfs_->Calls(), m.btrfs);
    tail(systemd_->Calls(), m.systemd);
    tail(podman_->Calls(), m.podman);
    auto users = users_->calls();
    for (size_t i = m.users; i < users.size(); ++i) {
      static const std::set<std::string> kLookups = {"Exists", "Home", "LookupIDs", "LookupUID"};
      // The account lookups are counted apart: each reads the database.
      if (kLookups.contains(users[i].op)) {
        out.push_back("lookup");
      } else {
        out.push_back("user " + users[i].op);
      }
    }
    for (size_t i = m.firewall; i < firewall_->calls().size(); ++i) out.push_back("nft -f");
    return out;
  };
  std::vector<api::AppDesired> desired;
  std::vector<std::vector<std::string>> steady;
  for (size_t n : {3u, 30u}) {
    SCOPED_TRACE(n);
    while (desired.size() < n) {
      const int64_t port = 10001 + static_cast<int64_t>(desired.size());
      Things t = Place(fmt::format("{:012x}", 0xc0de00000000 + desired.size()),
                       fmt::format("app{}", desired.size()), port);
      Record(t, port);
      auto a = App(t.id, t.name, port);
      a.disk_mb = 500 + static_cast<int64_t>(desired.size());
      desired.push_back(a);
    }
    // Two passes first: the placed apps' move stagings, which no move
    // uses, go at the second, and the pass after it is the steady one.
    for (int pass = 0; pass < 2; ++pass) machine_->Reconcile(Desired(desired));
    const CommandMark before = mark();
    machine_->Reconcile(Desired(desired));
    steady.push_back(since(before));
    // Every budget holds its app's subvolume and has the app's cap.
    for (const auto& d : desired) {
      const std::string group = BudgetGroup(workspace::UIDFor(d.port));
      EXPECT_EQ(btrfs_->Limit(group), d.disk_mb) << d.name;
      EXPECT_THAT(btrfs_->Members(group),
                  ::testing::Contains("0/" + btrfs_->Get(AppsDir() + "/" + d.id)->id)) << d.name;
    }
  }
  EXPECT_EQ(steady[0], steady[1]);
  // The accounts are read whole a few times a pass, never looked up one by one.
  EXPECT_THAT(steady[1], Not(::testing::Contains("lookup")));
  EXPECT_EQ(std::count(steady[1].begin(), steady[1].end(), "user ReadAll"), 3);
  std::vector<std::string> btrfs_reads;
  for (const auto& c : steady[1]) {
    if (c.starts_with("Qgroup") || c.starts_with("RootID") || (c.starts_with("List") && c.ends_with(AppsDir()))) {
      btrfs_reads.push_back(c);
    }
  }
  EXPECT_THAT(btrfs_reads, ElementsAre("QgroupTable " + AppsDir(), "ListSubvolumes " + AppsDir(),
                                       "ListBudgetGroups " + AppsDir()));

  // What differs is all that is done: one changed limit, one missing
  // assignment, one missing group.
  desired[4].disk_mb = 900;
  const std::string moved = "0/" + btrfs_->Get(AppsDir() + "/" + desired[5].id)->id;
  const std::string group5 = BudgetGroup(workspace::UIDFor(desired[5].port));
  const std::string group6 = BudgetGroup(workspace::UIDFor(desired[6].port));
  ASSERT_TRUE(btrfs_->QgroupDestroy(AppsDir(), group6).ok());
  // Unassigned behind the machine's back, as "btrfs qgroup remove" would.
  ASSERT_TRUE(btrfs_->QgroupDestroy(AppsDir(), group5).ok());
  ASSERT_TRUE(btrfs_->QgroupCreate(AppsDir(), group5).ok());
  ASSERT_TRUE(btrfs_->QgroupLimitExclusive(AppsDir(), group5, desired[5].disk_mb).ok());
  const CommandMark before = mark();
  machine_->Reconcile(Desired(desired));
  std::vector<std::string> extra;
  for (const auto& c : since(before)) {
    if (std::find(steady[1].begin(), steady[1].end(), c) == steady[1].end()) extra.push_back(c);
  }
  const std::string group4 = BudgetGroup(workspace::UIDFor(desired[4].port));
  const std::string id6 = btrfs_->Get(AppsDir() + "/" + desired[6].id)->id;
  EXPECT_THAT(extra, ElementsAre("QgroupLimitExclusive " + AppsDir() + " " + group4 + " 900",
                                 "QgroupAssign " + AppsDir() + " " + moved + " " + group5,
                                 "QgroupCreate " + AppsDir() + " " + group6,
                                 "QgroupAssign " + AppsDir() + " 0/" + id6 + " " + group6,
                                 "QgroupLimitExclusive " + AppsDir() + " " + group6 + " " +
                                     std::to_string(desired[6].disk_mb)));
}

TEST_F(ReconcileTest, AHomeIsHealedOnlyToAnAppIdentifiersPlace) {
  std::string id = AddApp("shop");
  users_->Add("shop", {.home = "/old/home", .uid = 1065536, .gid = 1065536});
  for (const std::string& bad : {std::string("../../../etc"), id + "/../x", std::string("ABCDEF012345")}) {
    SCOPED_TRACE(bad);
    machine_->Reconcile(Desired({App(bad, "shop", 10001)}));
    EXPECT_EQ(users_->Get("shop")->home, "/old/home");
    EXPECT_THAT(Logs(), HasSubstr("WARN Cannot heal a stale app home app=shop"));
  }
}

TEST_F(ReconcileTest, AMissingAccountIsProvisionedAndAPoweredOffAppGoesDown) {
  struct Case {
    std::string name;
    bool fail_create;
    bool want_account, want_down;
  } cases[] = {
      {"provisioned", false, true, true},
      {"provisioning fails", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.fail_create ? "broken" : "fresh";
    std::string id = AddApp(name);
    auto app = store_->App(name);
    ASSERT_TRUE(app.ok());
    WriteFile(Home(id) + "/.keep", "");  // the subvolume is there; the account is not
    if (c.fail_create) users_->FailNext("Create", Errorf("useradd failed"));
    auto a = App(id, name, app->port);
    a.ssh_keys = std::vector<std::string>{kKey};
    a.powered_off = true;
    a.memory_mb = 300;

    machine_->Reconcile(Desired({a}));

    EXPECT_EQ(users_->Get(name).has_value(), c.want_account);
    EXPECT_EQ(store_->App(name)->powered_off, c.want_down);
    EXPECT_EQ(machine_->MemoryLimit(name), c.want_account ? 300 : 0);
    if (c.want_account) {
      EXPECT_THAT(Logs(), HasSubstr("INFO Provisioned an app that was missing on this node app=" + name));
      EXPECT_THAT(Logs(), HasSubstr("INFO Powered off an app that control lists as off app=" + name));
      EXPECT_THAT(systemd_->Calls(), ::testing::Contains("DisableNow " + workspace::UnitName(id)));
    } else {
      EXPECT_THAT(Logs(), HasSubstr("WARN Cannot provision a missing app during reconcile app=" + name));
    }
  }
}

// A reconcile that provisions many apps loads the port rules once, at its
// end, with every app's rule; a provisioning of its own still loads them.
// Once the daemon is stopping, a reconcile's pass over the desired apps
// takes on no further app: it is checked before each one.
TEST_F(ReconcileTest, TheDesiredAppsPassTakesNoAppOnceStopping) {
  std::vector<api::AppDesired> desired;
  for (const std::string name : {"first", "second"}) {
    std::string id = AddApp(name);
    WriteFile(Home(id) + "/.keep", "");  // the subvolume is there; the account is not
    desired.push_back(App(id, name, store_->App(name)->port));
    desired.back().memory_mb = 300;
  }
  machine_->Stop();
  machine_->Reconcile(Desired(desired));
  for (const std::string name : {"first", "second"}) {
    EXPECT_FALSE(users_->Get(name).has_value()) << name;
    EXPECT_EQ(machine_->MemoryLimit(name), 0) << name;
  }
}

TEST_F(ReconcileTest, ProvisioningManyAppsLoadsThePortRulesOnce) {
  std::vector<api::AppDesired> desired;
  for (int i = 0; i < 4; ++i) {
    std::string name = "new" + std::to_string(i);
    std::string id = AddApp(name);
    WriteFile(Home(id) + "/.keep", "");
    desired.push_back(App(id, name, store_->App(name)->port));
  }
  const size_t before = firewall_->calls().size();
  machine_->Reconcile(Desired(desired));
  auto applies = firewall_->calls();
  ASSERT_EQ(applies.size(), before + 1);
  EXPECT_EQ(applies.back().rules.size(), 4u);
  for (const auto& d : desired) EXPECT_TRUE(users_->Get(d.name).has_value()) << d.name;

  std::string id = AddApp("alone");
  WriteFile(Home(id) + "/.keep", "");
  api::ProvisionSpec spec;
  spec.id = id;
  spec.name = "alone";
  spec.port = store_->App("alone")->port;
  ASSERT_TRUE(machine_->Provision(spec).ok());
  // One app alone is added to the loaded table, without a reload.
  EXPECT_EQ(firewall_->calls().size(), before + 1);
  ASSERT_EQ(firewall_->adds().size(), 1u);
  EXPECT_EQ(firewall_->adds()[0].port, spec.port);
  EXPECT_EQ(firewall_->rules().size(), 5u);
  ExpectPortRulesAsAReloadGives();
}

TEST_F(ReconcileTest, PowerIsOnlyEverTurnedOff) {
  struct Case {
    std::string name;
    std::string unit_state;
    bool desired_off;
    bool want_off;
  } cases[] = {
      {"off and running", "active", true, true},
      {"off and already stopped", "inactive", true, false},
      {"on and stopped", "inactive", false, false},
      {"on and running", "active", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "app" + std::to_string(++n);
    std::string id = AddApp(name);
    users_->Add(name, {.home = Home(id), .uid = 1, .gid = 1});
    systemd_->SetUnit(workspace::UnitName(id), {.enabled = c.unit_state == "active", .state = c.unit_state});
    auto before = systemd_->Calls().size();
    auto a = App(id, name, store_->App(name)->port);
    a.powered_off = c.desired_off;
    auto sink = std::make_shared<::testing::StrictMock<api::MockControlSink>>();
    if (c.want_off) EXPECT_CALL(*sink, PowerChanged(name, true));
    machine_->SetControlSink(sink);

    machine_->Reconcile(Desired({a}));
    machine_->SetControlSink(nullptr);

    EXPECT_EQ(store_->App(name)->powered_off, c.want_off);
    std::vector<std::string> changes;
    auto calls = systemd_->Calls();
    for (size_t i = before; i < calls.size(); i++) {
      bool ours = calls[i].ends_with(" " + workspace::UnitName(id));
      if (ours && !calls[i].starts_with("IsActive")) changes.push_back(calls[i]);
    }
    if (c.want_off) {
      EXPECT_THAT(changes, ElementsAre("DisableNow " + workspace::UnitName(id)));
    } else {
      EXPECT_THAT(changes, IsEmpty());
    }
  }
}

TEST_F(ReconcileTest, WithoutADesiredStateOnlyTheLeftoverPassAndThePortRulesRun) {
  Things kept = Place("aaaaaaaaaaaa", "shop", 10001);
  Record(kept, 10001);
  Things gone = Place("bbbbbbbbbbbb", "gone", 10002);
  api::DesiredState with_proxies = Desired({});
  with_proxies.proxy_addresses = {"10.0.0.7"};
  machine_->Reconcile(with_proxies);  // records gone's things, and shop's too
  auto users_before = users_->calls().size();

  auto removed = machine_->Reconcile(std::nullopt);

  // shop is kept by its store row although the last desired state lacked it.
  EXPECT_THAT(removed, ElementsAre(gone.id, gone.id, gone.id, "gone"));
  EXPECT_EQ(Present(kept), Kept());
  EXPECT_THAT(ssh_->calls(), IsEmpty());
  EXPECT_EQ(machine_->MemoryLimit("shop"), 0);
  auto users = users_->calls();
  for (size_t i = users_before; i < users.size(); i++) {
    EXPECT_NE(users[i].op, "SetHome");
    EXPECT_NE(users[i].op, "Create");
  }
  auto rules = firewall_->calls();
  ASSERT_EQ(rules.size(), 2u) << "each reconcile reloads the port rules";
  EXPECT_THAT(rules[1].proxy_addrs, ElementsAre("10.0.0.7")) << "the proxy addresses stay";

  machine_->Reconcile(Desired({}));
  EXPECT_THAT(firewall_->calls().back().proxy_addrs, IsEmpty()) << "an absent list clears them";
}

// The proxy addresses control sent last outlive a restart, so the start-up
// reconcile reloads the port rules with them; a node that never had any
// leaves the rules loaded before in place until control sends them.
TEST_F(ReconcileTest, ProxyAddressesOutliveARestart) {
  machine_->Reconcile(std::nullopt);
  EXPECT_THAT(firewall_->calls(), IsEmpty());

  struct Step {
    std::vector<std::string> sent;  // the list of control's reconcile
  } steps[] = {{{"10.0.0.7", "2001:db8::7"}}, {{}}};
  for (const auto& step : steps) {
    api::DesiredState d = Desired({});
    d.proxy_addresses = step.sent;
    machine_->Reconcile(d);
    Build({});  // the daemon starts again
    size_t before = firewall_->calls().size();
    machine_->Reconcile(std::nullopt);
    auto calls = firewall_->calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().proxy_addrs, step.sent);
  }
}

TEST_F(ReconcileTest, AnAccountIsALeftoverOnlyWhenItsHomeLiesInTheAppsPool) {
  const std::string raw = tmp_.path() + "/raw";
  machine_->TEST_UseRawAppsView(raw);
  struct Case {
    std::string home;
    bool leftover;
  } cases[] = {
      {AppsDir() + "/a00000000001/home/app", true},
      {raw + "/a00000000002/home/app", true},
      {AppsDir() + "//a00000000003/home/app/", true},
      {AppsDir() + "/a00000000004", true},
      {AppsDir(), false},
      {AppsDir() + "/", false},
      {AppsDir() + "x/a00000000005/home/app", false},
      {AppsDir() + "/../a00000000006/home/app", false},
      {"/var/lib/vennic/node/relay-stubs/a00000000007", false},
      {"/home/a00000000008", false},
  };
  int n = 0;
  for (const auto& c : cases) users_->Add("user" + std::to_string(++n), {.home = c.home});
  machine_->TEST_RemoveLeftovers();
  auto removed = machine_->TEST_RemoveLeftovers();
  n = 0;
  for (const auto& c : cases) {
    std::string name = "user" + std::to_string(++n);
    bool gone = std::find(removed.begin(), removed.end(), name) != removed.end();
    EXPECT_EQ(gone, c.leftover) << c.home;
    EXPECT_EQ(users_->Get(name).has_value(), !c.leftover) << c.home;
  }
}

TEST_F(ReconcileTest, AnOrphanedSubvolumeGoesOnlyWhenNothingButDirectoriesRemain) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> place;
    bool removed;
  } cases[] = {
      {"a subvolume with files", [this](const std::string& p) {
         btrfs_->AddSubvolume(p, {});
         WriteFile(p + "/home/app/data.db", "rows");
       }, true},
      {"a plain empty directory", [](const std::string& p) { fs::create_directories(p); }, true},
      {"a plain tree of directories", [](const std::string& p) { fs::create_directories(p + "/home/app/.cache"); }, true},
      {"a plain directory holding a file", [this](const std::string& p) { WriteFile(p + "/home/app/notes", "mine"); }, false},
      {"a plain directory holding a link", [](const std::string& p) {
         fs::create_directories(p + "/home");
         fs::create_directory_symlink("/", p + "/home/app");
       }, false},
  };
  std::vector<std::string> want;
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "c0000000000" + std::to_string(++n);
    c.place(AppsDir() + "/" + id);
    if (c.removed) want.push_back(id);
  }
  machine_->TEST_RemoveLeftovers();
  EXPECT_EQ(machine_->TEST_RemoveLeftovers(), want);
  n = 0;
  for (const auto& c : cases) {
    std::string path = AppsDir() + "/c0000000000" + std::to_string(++n);
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), !c.removed) << c.name;
  }
  EXPECT_TRUE(fs::exists("/")) << "a link is never followed";
  EXPECT_THAT(Logs(), HasSubstr("WARN Orphaned app subvolume still present; leaving it in place id=c00000000004"));
}

// A read of the accounts that holds its first caller until released.
class HeldUsers : public unixuser::FakeService {
 public:
  Result<users::Snapshot> ReadAll() override {
    if (!held_.exchange(true)) {
      entered_.set_value();
      release_.wait();
    }
    return FakeService::ReadAll();
  }
  std::future<void> Entered() { return entered_.get_future(); }
  void Release() { release_promise_.set_value(); }

 private:
  std::atomic<bool> held_{false};
  std::promise<void> entered_;
  std::promise<void> release_promise_;
  std::shared_future<void> release_ = release_promise_.get_future().share();
};

TEST_F(ReconcileTest, LeftoverPassesThatArriveTogetherRunOneAfterTheOther) {
  auto held = std::make_shared<HeldUsers>();
  users_ = held;
  Build({});
  Things gone = Place("bbbbbbbbbbbb", "gone", 10002);
  auto entered = held->Entered();

  std::vector<std::string> first, second;
  std::thread a([&] { first = machine_->Reconcile(std::nullopt); });
  entered.wait();  // the first pass is under way
  std::thread b([&] { second = machine_->Reconcile(std::nullopt); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // lets b reach its pass
  held->Release();
  a.join();
  b.join();

  EXPECT_THAT(first, IsEmpty()) << "first sight";
  EXPECT_THAT(second, ElementsAre(gone.id, gone.id, gone.id, "gone"));
  EXPECT_THAT(Present(gone), IsEmpty());
}

// A machine over apps-dir with the given adapters and fakes for the rest.
std::unique_ptr<Machine> MachineOver(const std::string& apps, const std::string& data,
                                     store::Store* store, Services s) {
  auto cfg = std::make_shared<nodeconfig::Config>();
  cfg->apps_dir = apps;
  cfg->data_dir = data;
  if (!s.Btrfs) s.Btrfs = std::make_shared<btrfs::FakeBtrfs>();
  if (!s.User) s.User = std::make_shared<unixuser::FakeService>();
  if (!s.Container) s.Container = std::make_shared<podman::FakePodman>();
  s.Systemd = std::make_shared<systemd::FakeSystemd>();
  s.SSH = std::make_shared<ssh::FakeService>();
  s.Firewall = std::make_shared<nftables::FakeService>();
  s.Runner = std::make_shared<run::FakeRunner>();
  MachineOptions options;
  options.probe_ipv6 = [] { return false; };
  return Machine::New(cfg, store, s, std::move(options));
}

// The leftover pass over real btrfs on a loop device and real accounts in a
// copy of /etc, both inside a private mount namespace.
TEST(RealReconcile, RemovesADeletedAppsSubvolumesAndAccountAtTheSecondPass) {
  testsupport::TempDir tmp;
  const std::string apps = tmp.path() + "/apps";
  const std::string gone = "b00000000002", kept = "a00000000001";
  const std::string snap = "20261216-090000-manual-00000";  // + the id's last digit
  std::string skip;
  auto ns = testsupport::RunInNamespaces(CLONE_NEWNS, [&] {
    run::RootRunner r;
    auto sh = [&](const run::Args& args) {
      auto o = r.Run(args);
      EXPECT_TRUE(o.ok()) << o.status.error().message();
      return o.ok();
    };
    fs::create_directories(apps);
    for (const run::Args& a : {run::Args{"truncate", "-s", "320M", tmp.path() + "/img"},
                               run::Args{"mkfs.btrfs", "-q", tmp.path() + "/img"},
                               run::Args{"mount", "-o", "loop", tmp.path() + "/img", apps}}) {
      if (auto o = r.Run(a); !o.ok()) {
        skip = "cannot make a btrfs file system on a loop device: " + o.status.error().message();
        return;
      }
    }
    ASSERT_TRUE(testsupport::OverlayCopy("/etc", tmp.path()).ok());
    ASSERT_TRUE(testsupport::MountTmpfs("/var/log", 1 << 20).ok());
    ASSERT_TRUE(testsupport::MountTmpfs("/var/mail", 1 << 20).ok());
    ASSERT_TRUE(sh({"groupadd", unixuser::kAppsGroup}));

    auto btrfs = std::make_shared<btrfs::Service>(r);
    auto users = std::make_shared<unixuser::Service>("/bin/sh", unixuser::kAppsGroup);
    ASSERT_TRUE(btrfs->EnsureSimpleQuota(apps).ok());
    // Both apps: subvolume with a home, account, budget, snapshot; the
    // deleted one also left a receive's staging and a send's basis.
    for (const auto& [id, name, uid] : {std::tuple{kept, "kept", 3999201}, {gone, "gone", 3999202}}) {
      ASSERT_TRUE(btrfs->CreateSubvolume(apps + "/" + id).ok());
      workspace::WriteText(apps + "/" + id + "/home/app/app.py", "print(1)\n");
      ASSERT_TRUE(users->Create(name, apps + "/" + id + "/home/app", uid).ok());
      ASSERT_TRUE(btrfs->QgroupCreate(apps, "1/" + std::to_string(uid)).ok());
      fs::create_directories(apps + "/.snapshots/" + id);
      ASSERT_TRUE(btrfs->Snapshot(apps + "/" + id, apps + "/.snapshots/" + id + "/" + snap + id.substr(11), true, "").ok());
    }
    fs::create_directories(apps + "/.moves/" + gone + "-recv");
    ASSERT_TRUE(btrfs->Snapshot(apps + "/" + gone, apps + "/.moves/" + gone + "-recv/" + gone, true, "").ok());
    ASSERT_TRUE(btrfs->Snapshot(apps + "/" + gone, apps + "/.moves/" + gone + ".live-basis", true, "").ok());
    fs::create_directories(apps + "/.recvbases/base-gone");
    ASSERT_TRUE(btrfs->CreateSubvolume(apps + "/.recvbases/base-gone/rootfs").ok());

    auto store = workspace::OpenStore(tmp.path() + "/node.db");
    store::App a;
    a.id = kept;
    a.name = "kept";
    a.uid = 3999201;
    ASSERT_TRUE(store->AddApp(&a).ok());
    store::Snapshot row;
    row.id = snap + "1";
    row.app_name = "kept";
    ASSERT_TRUE(store->PutMovedSnapshots("kept", {row}).ok());
    Services s;
    s.Btrfs = btrfs;
    s.User = users;
    auto machine = MachineOver(apps, tmp.path() + "/data", store.get(), s);

    EXPECT_THAT(machine->TEST_RemoveLeftovers(), IsEmpty());
    EXPECT_TRUE(fs::exists(apps + "/" + gone + "/home/app/app.py"));
    EXPECT_TRUE(users->Exists("gone"));

    EXPECT_THAT(machine->TEST_RemoveLeftovers(), ElementsAre(gone, "gone"));
    for (const std::string& path :
         {apps + "/" + gone, apps + "/.snapshots/" + gone, apps + "/.moves/" + gone + "-recv",
          apps + "/.moves/" + gone + ".live-basis", apps + "/.recvbases/base-gone"}) {
      EXPECT_FALSE(fs::exists(path)) << path;
    }
    EXPECT_FALSE(users->Exists("gone"));
    auto groups = btrfs->ListBudgetGroups(apps);
    ASSERT_TRUE(groups.ok());
    EXPECT_THAT(*groups, ElementsAre("1/3999201"));
    EXPECT_TRUE(fs::exists(apps + "/" + kept + "/home/app/app.py"));
    EXPECT_TRUE(fs::exists(apps + "/.snapshots/" + kept + "/" + snap + "1"));
    EXPECT_TRUE(users->Exists("kept"));
    auto subvolumes = r.Run({"btrfs", "subvolume", "list", "-o", apps});
    EXPECT_THAT(subvolumes.text, Not(HasSubstr(gone)));

    machine.reset();
    (void)r.Run({"umount", "/var/log"});
    (void)r.Run({"umount", "/var/mail"});
    (void)r.Run({"umount", "/etc"});
    (void)r.Run({"umount", apps});
  });
  if (!ns.ok()) GTEST_SKIP() << "no private mount namespace here: " << ns.error().message();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// The foreign-container test against the real engine: a container whose
// root file system lies in this node's apps directory is this node's, one
// whose root lies elsewhere belongs to another installation. podman runs
// over storage of its own in a private mount and network namespace.
TEST(RealReconcile, AContainerRootedOutsideTheAppsDirectoryIsForeign) {
  testsupport::TempDir tmp;
  const std::string apps = tmp.path() + "/apps";
  const std::string ours = "c00000000001", theirs = "c00000000002";
  std::string skip;
  auto ns = testsupport::RunInNamespaces(CLONE_NEWNS | CLONE_NEWNET, [&] {
    for (const char* d : {"/run", "/var/lib", "/etc/cni/net.d"}) {
      if (fs::is_directory(d) && ::mount("tmpfs", d, "tmpfs", 0, nullptr) != 0) {
        skip = std::string("cannot hide ") + d;
        return;
      }
    }
    workspace::WriteText(tmp.path() + "/storage.conf", "[storage]\ndriver = \"vfs\"\ngraphroot = \"" +
                                                          tmp.path() + "/root\"\nrunroot = \"" +
                                                          tmp.path() + "/run\"\n");
    workspace::WriteText(tmp.path() + "/containers.conf",
                         "[containers]\nnetns = \"none\"\n[engine]\nruntime = \"runc\"\n"
                         "cgroup_manager = \"cgroupfs\"\nevents_logger = \"none\"\n");
    setenv("CONTAINERS_STORAGE_CONF", (tmp.path() + "/storage.conf").c_str(), 1);
    setenv("CONTAINERS_CONF", (tmp.path() + "/containers.conf").c_str(), 1);
    run::RootRunner r;
    fs::create_directories(apps + "/" + ours + "/home/app");
    fs::create_directories(tmp.path() + "/other/apps/" + theirs);
    fs::create_directories(tmp.path() + "/socket");
    for (const auto& [id, root] : {std::pair{ours, apps + "/" + ours}, {theirs, tmp.path() + "/other/apps/" + theirs}}) {
      auto o = r.Run({"podman", "create", "--runtime", "runc", "--name", workspace::ContainerName(id),
                      "--volume", tmp.path() + "/socket:/run/vennic:ro", "--rootfs", root, "/usr/bin/vennic",
                      "agent"});
      if (!o.ok()) {
        skip = "podman cannot create a container here: " + o.status.error().message();
        return;
      }
    }

    auto store = workspace::OpenStore(tmp.path() + "/node.db");
    auto container = std::make_shared<podman::Service>(r);
    Services s;
    s.Container = container;
    auto machine = MachineOver(apps, tmp.path() + "/data", store.get(), s);

    EXPECT_THAT(machine->TEST_RemoveLeftovers(), IsEmpty());
    // The container, then the subvolume directory of the deleted app.
    EXPECT_THAT(machine->TEST_RemoveLeftovers(), ElementsAre(ours, ours));
    auto names = container->Names(true);
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(*names, workspace::ContainerName(theirs) + "\n");

    (void)r.Run({"podman", "rm", "--all", "--force", "--time", "0"});
    unsetenv("CONTAINERS_STORAGE_CONF");
    unsetenv("CONTAINERS_CONF");
  });
  if (!ns.ok()) GTEST_SKIP() << "no private namespaces here: " << ns.error().message();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace vennic::node
