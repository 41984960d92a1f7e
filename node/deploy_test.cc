/*
 * Runs a node's machine through deploy, restart, power, signals, limits and the raw apps view, and
 * checks both the answers and the systemd and podman calls behind them. The fixture puts the
 * machine over fakes that record their calls and can be told to fail. A typical test prepares an
 * app with Ready, puts the fakes into a starting state, calls Forget to drop the calls made so
 * far, runs one operation and compares UnitCalls and EngineCalls with what it expects. Forget
 * therefore has to come after the set-up and before the operation. The mount tests run in a
 * private mount namespace and are skipped where none can be made.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "node/api/api.h"
#include "node/testing/deploy.h"
#include "node/version.h"
#include "store/errors.h"
#include "system/run/runner.h"
#include "testsupport/namespaces.h"

namespace vennic::node {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class DeployTest : public DeployFixture {};

// Every way through apply, from a deploy.
TEST_F(DeployTest, DeployCreatesReloadsStartsOrRestarts) {
  // One starting state with the answer and the calls it must lead to. The calls are compared as
  // whole ordered lists, so an extra, missing or reordered call fails the row.
  struct Case {
    std::string what;
    std::string kind;
    bool settled;      // the container carries the recipe's label
    bool active;       // the unit is active beforehand
    bool stop_fails;   // stopping the unit before the recreation fails
    std::string want;  // the answer
    std::vector<std::string> units;    // systemd calls, with U for the unit
    std::vector<std::string> engine;   // podman calls, with C for the container
  };
  // The label decides first: a match leaves the container alone, and then an active unit gets only
  // a HUP while an inactive one is enabled. Without a match the order is Stop, RemoveForce,
  // Create, and IsActive then picks Restart or a fresh start. An app of kind chat is started with
  // Start instead of EnableNow. The stopped row answers "container created" too, although no
  // Create is made.
  const std::vector<Case> cases = {
      {"no container", "", false, false, false, "deployed (container created and started)",
       {"Stop U", "IsActive U", "EnableNow U"},
       {"Inspect C {{index .Config.Labels \"vennic.config\"}}", "RemoveForce C", "Create C"}},
      {"matching and running", "", true, true, false, "reloaded (agent restarted the run command)",
       {"IsActive U"},
       {"Inspect C {{index .Config.Labels \"vennic.config\"}}", "Kill C HUP"}},
      {"matching and stopped", "", true, false, false, "deployed (container created and started)",
       {"IsActive U", "EnableNow U"},
       {"Inspect C {{index .Config.Labels \"vennic.config\"}}"}},
      {"recreated while the unit stays active", "", false, true, true,
       "deployed (container created and started)",
       {"Stop U", "IsActive U", "Restart U"},
       {"Inspect C {{index .Config.Labels \"vennic.config\"}}", "RemoveForce C", "Create C"}},
      {"chat workspace", "chat", false, false, false, "deployed (container created and started)",
       {"Stop U", "IsActive U", "Start U"},
       {"Inspect C {{index .Config.Labels \"vennic.config\"}}", "RemoveForce C", "Create C"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one machine and one store, so each gets an app of its own: app1, app2 and so
    // on.
    std::string name = "app" + std::to_string(++n);
    std::string id = Ready(name, c.kind);
    // A first deploy makes the container, and after Settle its label counts as matching, so the
    // deploy under test finds nothing to recreate.
    if (c.settled) {
      ASSERT_TRUE(machine_->Up(name).ok());
      Settle(id);
    }
    // Set after the settling deploy, so that the second deploy meets exactly the state the row
    // names.
    systemd_->SetUnit(Unit(id), {.enabled = c.active, .state = c.active ? "active" : "inactive"});
    // With the stop failed the unit is still active when IsActive asks, which is why this row ends
    // in Restart and not EnableNow. The failure does not end the deploy.
    if (c.stop_fails) systemd_->FailNext("Stop", Error::New("Job failed"));
    podman_->SetRunning(Container(id), true);
    Forget();

    // The capture has to exist before the deploy, whose log text is checked below.
    workspace::LogCapture logs;
    auto got = machine_->Up(name);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // Puts the real names in place of the placeholders. U counts only at the end of a string, C at
    // the end or before a space, so "Kill C HUP" becomes "Kill ", the container's name and " HUP",
    // while the C of "Create" is left alone because no space stands before it.
    auto subst = [&](std::vector<std::string> v) {
      for (auto& s : v) {
        if (auto at = s.find(" U"); at != std::string::npos && at + 2 == s.size()) s.replace(at + 1, 1, Unit(id));
        if (auto at = s.find(" C"); at != std::string::npos && (at + 2 == s.size() || s[at + 2] == ' ')) {
          s.replace(at + 1, 1, Container(id));
        }
      }
      return v;
    };
    EXPECT_EQ(UnitCalls(), subst(c.units));
    EXPECT_EQ(EngineCalls(), subst(c.engine));
    // The message is expected in each unsettled row, the one called "no container" included, and
    // must be absent when the label matched.
    EXPECT_EQ(logs.Text().find("Container recreated") != std::string::npos, !c.settled);
    // Every deploy takes the automatic snapshot first.
    auto snaps = store_->Snapshots(name);
    ASSERT_TRUE(snaps.ok());
    ASSERT_FALSE(snaps->empty());
    EXPECT_EQ(snaps->back().label, "Automated snapshot before deploy");
  }
}

// podman fails to make /etc/mtab through the id-mapped root: a create finds
// it made, and a tenant's link in the way is refused, not followed.
TEST_F(DeployTest, ACreateRestoresTheRootsMtabWithoutFollowingTheTenant) {
  // A directory beside the apps directory, outside each app's root. The last row points its etc
  // here, and nothing may be written to it.
  const std::string outside = config_->apps_dir + "/../outside";
  std::filesystem::create_directories(outside);
  struct Case {
    std::string what;
    std::function<void(const std::string& root)> tenant;  // what the tenant left in its root
    std::string mtab;   // the link etc/mtab holds afterwards, "" for a file
    std::string error;  // the start of the deploy's error
  } cases[] = {
      {"no etc", [](const std::string&) {}, "/proc/mounts", ""},
      {"etc without mtab", [](const std::string& root) { std::filesystem::create_directory(root + "/etc"); },
       "/proc/mounts", ""},
      {"its own mtab file",
       [this](const std::string& root) {
         std::filesystem::create_directory(root + "/etc");
         WriteFile(root + "/etc/mtab", "own\n");
       },
       "", ""},
      {"its own link", [](const std::string& root) {
         std::filesystem::create_directory(root + "/etc");
         std::filesystem::create_symlink("/nowhere", root + "/etc/mtab");
       },
       "/nowhere", ""},
      {"etc a link out of the root",
       [&](const std::string& root) { std::filesystem::create_directory_symlink(outside, root + "/etc"); }, "",
       "cannot restore /etc/mtab in the app's root, which podman needs: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "mtab" + std::to_string(++n);
    const std::string id = Ready(name);
    const std::string root = config_->apps_dir + "/" + id;
    // Runs after Ready and before the deploy, so the deploy meets the root just as the tenant left
    // it.
    c.tenant(root);
    Forget();
    auto got = machine_->Up(name);
    // The refusal comes before podman is asked to create anything, so a rejected root leaves no
    // container behind.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      const auto engine = EngineCalls();
      EXPECT_EQ(std::count(engine.begin(), engine.end(), "Create " + Container(id)), 0);
      // symlink_status does not follow links, so even a dangling mtab link written through the
      // tenant's etc would be noticed here.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(outside + "/mtab")));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    // perms::all is 0777, so set-id and sticky bits stay out of the comparison. In the "no etc"
    // row the deploy itself has to make the directory with this mode.
    EXPECT_EQ(std::filesystem::status(root + "/etc").permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0755));
    // An empty mtab marks the row where the tenant had a regular file: it must keep its content
    // and not be replaced by a link.
    if (c.mtab.empty()) {
      std::string own;
      std::getline(std::ifstream(root + "/etc/mtab"), own);
      EXPECT_EQ(own, "own");
    } else {
      // is_symlink looks at the link itself, so the tenant's link passes although its target
      // "/nowhere" need not exist.
      ASSERT_TRUE(std::filesystem::is_symlink(root + "/etc/mtab"));
      EXPECT_EQ(std::filesystem::read_symlink(root + "/etc/mtab"), c.mtab);
    }
  }
}

// The label holds a hash of the create arguments, which a later deploy can compare with the hash
// of the recipe it would use now.
TEST_F(DeployTest, CreatedContainerCarriesItsRecipeHash) {
  std::string id = Ready("web");
  ASSERT_TRUE(machine_->Up("web").ok());
  auto c = podman_->Get(Container(id));
  ASSERT_TRUE(c.has_value());
  auto& args = c->args;
  auto label = std::find_if(args.begin(), args.end(),
                            [](const std::string& a) { return a.starts_with("vennic.config="); });
  ASSERT_NE(label, args.end());
  // The flag and its value are two separate arguments, so both have to be cut out below.
  EXPECT_EQ(*(label - 1), "--label");
  // The hash cannot cover the label that carries it. Arguments such as a, --label,
  // vennic.config=H, b are therefore reduced to a, b before hashing.
  std::vector<std::string> without(args.begin(), label - 1);
  without.insert(without.end(), label + 1, args.end());
  // "vennic.config=" is 14 characters long, so the rest of the argument is the hash alone.
  EXPECT_EQ(label->substr(14), workspace::ConfigHash(without));
  // Only the config label was cut out above, so the version label is part of what is hashed, and a
  // different version gives a different recipe hash.
  EXPECT_THAT(args, ::testing::Contains("vennic.version=" + Version()));
}

// The memory limit is among the create arguments, so changing it changes the recipe. Deploy acts
// on that difference; power-on accepts the container that is there.
TEST_F(DeployTest, NewLimitRecreatesOnDeployButNotOnPowerOn) {
  std::string id = Ready("web");
  ASSERT_TRUE(machine_->Up("web").ok());
  Settle(id);
  systemd_->SetUnit(Unit(id), {.enabled = true, .state = "active"});
  podman_->SetRunning(Container(id), true);

  machine_->SetMemoryLimit("web", 512);
  // The unit is active and the container exists, so power-on answers ready and leaves the old
  // limit in place until the deploy below.
  auto on = machine_->PowerOn("web");
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(*on, "workspace ready");

  workspace::LogCapture logs;
  auto up = machine_->Up("web");
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(*up, "deployed (container created and started)");
  EXPECT_THAT(logs.Text(), HasSubstr("Container recreated"));
  // The limit is given in megabytes and reaches podman with an m suffix: 512 becomes "512m".
  EXPECT_THAT(podman_->Get(Container(id))->args, ::testing::Contains("512m"));
}

// Builds the state control would send, with the same limits for each app. powered_off takes effect
// only for an app named "off", so a test chooses the switched-off app by its name.
api::DesiredState DesiredLimits(const std::vector<std::pair<std::string, store::App>>& apps,
                                 int64_t memory_mb, int64_t cpu_milli, bool powered_off = false) {
  api::DesiredState state;
  // apps is optional, and emplace makes the list present even when no app is added to it.
  state.apps.emplace();
  for (const auto& [name, app] : apps) {
    api::AppDesired d;
    d.id = app.id;
    d.name = name;
    d.port = app.port;
    d.memory_mb = memory_mb;
    d.cpu_milli = cpu_milli;
    d.disk_mb = 900;
    d.powered_off = powered_off && name == "off";
    state.apps->push_back(d);
  }
  return state;
}

// The limits control set outlive a daemon restart: the after-upgrade pass
// of the next start makes the container with them.
TEST_F(DeployTest, AfterARestartContainersGetTheLimitsControlSet) {
  std::string id = Ready("web");
  // The only reconcile in this test. The limits seen after the rebuild below must come from what
  // it stored.
  machine_->Reconcile(DesiredLimits({{"web", *store_->App("web")}}, 512, 500));
  Build(Options());  // the daemon starts again
  EXPECT_EQ(machine_->MemoryLimit("web"), 512);
  EXPECT_EQ(machine_->TEST_CPULimit("web"), 500);
  EXPECT_EQ(machine_->DiskLimit("web"), 900);
  // Fired without a new reconcile, since the stored limits are enough. The after-upgrade pass can
  // thus run at once instead of waiting for control.
  EXPECT_TRUE(machine_->TEST_LimitsKnown().Fired());

  auto up = machine_->RestartStaleAgents("next");
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_THAT(*up, ElementsAre("web"));
  auto c = podman_->Get(Container(id));
  ASSERT_TRUE(c.has_value());
  EXPECT_THAT(c->args, ::testing::Contains("512m"));
  // The CPU limit is given in thousandths of a core, so 500 is passed to podman as "0.50".
  EXPECT_THAT(c->args, ::testing::Contains("0.50"));
}

// A node that never stored limits holds the after-upgrade pass until
// control's reconcile brings them; told to stop first, the pass ends
// without recording the version, so that the next start runs it.
TEST_F(DeployTest, AfterUpgradePassWaitsForLimitsNeverStored) {
  std::string id = Ready("web");
  // The rest of the test depends on this: had the limits been known, the pass would not wait and
  // neither half would show anything.
  ASSERT_FALSE(machine_->TEST_LimitsKnown().Fired());
  Context stopped;
  // Cancelled before the call, so the pass gives up its wait at once. That counts as success with
  // no app restarted, not as an error.
  stopped.Cancel();
  auto none = machine_->RestartStaleAgents("next", stopped);
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_EQ(*store_->Setting("agent_version"), "");
  EXPECT_FALSE(podman_->Get(Container(id)).has_value());

  workspace::LogCapture logs;
  // The pass blocks until the limits arrive, so it needs a thread of its own while this one sends
  // the reconcile.
  auto pass = std::async(std::launch::async, [&] { return machine_->RestartStaleAgents("next"); });
  // Waits until the pass reports that it is waiting, so that the reconcile arrives during the wait
  // and not before it. The limit is 2000 rounds of 10 ms, about 20 seconds.
  for (int i = 0; i < 2000 && logs.Text().find("Waiting for control's limits") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Has to stay an EXPECT: an ASSERT would return before the reconcile, and the destructor of the
  // future would then wait for a pass that nothing releases.
  EXPECT_FALSE(podman_->Get(Container(id)).has_value());
  machine_->Reconcile(DesiredLimits({{"web", *store_->App("web")}}, 640, 0));
  auto up = pass.get();
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_THAT(*up, ElementsAre("web"));
  ASSERT_TRUE(podman_->Get(Container(id)).has_value());
  EXPECT_THAT(podman_->Get(Container(id))->args, ::testing::Contains("640m"));
  // Recorded once the pass has really run, unlike after the cancelled call above.
  EXPECT_EQ(*store_->Setting("agent_version"), "next");
}

// A reconcile that changes a limit recreates the container of a running
// app with it; an app that is not running, or that control lists as off, is
// left for its next start, and the same limits again change nothing.
TEST_F(DeployTest, AReconcileAppliesAChangedLimitToARunningApp) {
  // Starting state of one app and whether the changed limit must reach its container at once.
  struct Case {
    std::string name;
    bool active;
    // The app "off" has an active unit, yet control lists it as powered off, and that alone keeps
    // it from being recreated.
    bool want_recreated;
  } cases[] = {{"run", true, true}, {"idle", false, false}, {"off", true, false}};
  std::vector<std::pair<std::string, store::App>> apps;
  std::map<std::string, std::string> ids;
  for (const auto& c : cases) {
    ids[c.name] = Ready(c.name);
    ASSERT_TRUE(machine_->Up(c.name).ok());
    Settle(ids[c.name]);
    systemd_->SetUnit(Unit(ids[c.name]), {.enabled = c.active, .state = c.active ? "active" : "inactive"});
    podman_->SetRunning(Container(ids[c.name]), c.active);
    apps.emplace_back(c.name, *store_->App(c.name));
  }
  // Called after all three apps are set up, because a single reconcile handles them together.
  Forget();
  workspace::LogCapture logs;
  machine_->Reconcile(DesiredLimits(apps, 768, 0, /*powered_off=*/true));
  auto engine = EngineCalls();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool created = std::find(engine.begin(), engine.end(), "Create " + Container(ids[c.name])) != engine.end();
    EXPECT_EQ(created, c.want_recreated);
    auto container = podman_->Get(Container(ids[c.name]));
    ASSERT_TRUE(container.has_value());
    // The old container must keep its old arguments in the rows that are left alone, so the new
    // limit may appear only where a recreation is wanted.
    EXPECT_EQ(std::count(container->args.begin(), container->args.end(), "768m") > 0, c.want_recreated);
    // The newline after the name makes the match end with the line, so a longer app name beginning
    // the same way cannot satisfy it.
    EXPECT_EQ(logs.Text().find("Applied changed limits to a running app app=" + c.name + "\n") !=
                  std::string::npos,
              c.want_recreated);
  }
  // Recreating the container must not leave the running app stopped.
  EXPECT_EQ(systemd_->Get(Unit(ids["run"])).state, "active");

  Forget();
  machine_->Reconcile(DesiredLimits(apps, 768, 0, /*powered_off=*/true));
  // The limits are now the known ones for all three apps, including the two whose containers still
  // carry the old value, so there is no change to apply.
  for (const auto& call : EngineCalls()) EXPECT_FALSE(call.starts_with("Create")) << call;
}

// The configuration is checked before the snapshot, the unit and the container, so a deploy that
// fails here leaves the app running as it was.
TEST_F(DeployTest, DeployWithoutConfigurationTouchesNothing) {
  std::string id = Ready("web");
  std::filesystem::remove(Home(id) + "/vennic.yml");
  Forget();
  auto got = machine_->Up("web");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(api::ErrInvalidRequest));
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("invalid request: "));
  EXPECT_THAT(got.error().message(), HasSubstr("vennic.yml"));
  EXPECT_THAT(UnitCalls(), IsEmpty());
  EXPECT_THAT(EngineCalls(), IsEmpty());
  // The automatic snapshot is also skipped, so failed attempts do not pile up snapshots.
  EXPECT_TRUE(store_->Snapshots("web")->empty());

  auto missing = machine_->Up("nobody");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(store::ErrAppNotFound));
}

// A deploy starts a powered-off app but leaves its mark set. Clearing the mark belongs to PowerOn.
TEST_F(DeployTest, DeployIgnoresThePoweredOffMark) {
  std::string id = Ready("web", "", /*powered_off=*/true);
  auto got = machine_->Up("web");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "deployed (container created and started)");
  EXPECT_TRUE(podman_->Get(Container(id)).has_value());
  EXPECT_TRUE(store_->App("web")->powered_off);
}

// Power-on looks at whether the container exists, not at its label. A missing one goes the same
// way as a deploy; an existing one is at most started.
TEST_F(DeployTest, PowerOnCreatesOnlyAMissingContainer) {
  struct Case {
    std::string what;
    bool exists;
    bool active;
    std::string want;
    std::vector<std::string> units;
  };
  const std::vector<Case> cases = {
      {"container gone", false, false, "deployed (container created and started)",
       {"Stop U", "IsActive U", "EnableNow U"}},
      {"running", true, true, "workspace ready", {"IsActive U"}},
      {"stopped", true, false, "workspace started", {"IsActive U", "EnableNow U"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "app" + std::to_string(++n);
    // Marked as powered off so that the check at the end of the row can show that power-on clears
    // the mark. The deploy below does not clear it.
    std::string id = Ready(name, "", /*powered_off=*/true);
    if (c.exists) {
      ASSERT_TRUE(machine_->Up(name).ok());
      // A label from an older recipe: power-on leaves the container as it is.
      podman_->SetInspect(Container(id), R"({{index .Config.Labels "vennic.config"}})", "0000000000000000\n");
      podman_->SetRunning(Container(id), true);
    }
    // Comes after the deploy above, which works on the same unit, so that power-on meets the state
    // of the row.
    systemd_->SetUnit(Unit(id), {.enabled = c.active, .state = c.active ? "active" : "inactive"});
    Forget();
    auto got = machine_->PowerOn(name);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    std::vector<std::string> want;
    // Drops the final U and appends the unit's name, so "Stop U" becomes "Stop " followed by that
    // name. Each call in the table therefore has to end in U.
    for (auto s : c.units) want.push_back(s.substr(0, s.size() - 1) + Unit(id));
    EXPECT_EQ(UnitCalls(), want);
    // A running container must not get the HUP a deploy would send, since that would restart the
    // run command.
    for (const auto& call : EngineCalls()) EXPECT_FALSE(call.starts_with("Kill")) << call;
    EXPECT_FALSE(store_->App(name)->powered_off);
  }
  auto missing = machine_->PowerOn("nobody");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(store::ErrAppNotFound));
}

// Ensure respects the power mark where PowerOn clears it: a marked app is refused before systemd
// or podman is asked, and the mark stays.
TEST_F(DeployTest, EnsureRefusesAPoweredOffApp) {
  std::string id = Ready("web", "", /*powered_off=*/true);
  Forget();
  auto got = machine_->Ensure("web");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(api::ErrPoweredOff));
  EXPECT_EQ(got.error().message(), "app is powered off; power it on first");
  EXPECT_THAT(UnitCalls(), IsEmpty());
  EXPECT_THAT(EngineCalls(), IsEmpty());
  EXPECT_TRUE(store_->App("web")->powered_off);

  // Clearing the mark in the store is enough, as Ensure reads it on each call. It then creates the
  // missing container like a deploy.
  ASSERT_TRUE(store_->SetAppPoweredOff("web", false).ok());
  auto on = machine_->Ensure("web");
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(*on, "deployed (container created and started)");
}

// Powering off sets the mark and disables the unit in one systemd call. The container is kept, so
// the next power-on can start it without creating it.
TEST_F(DeployTest, DownMarksDisablesAndKeepsTheContainer) {
  std::string id = Ready("web");
  ASSERT_TRUE(machine_->Up("web").ok());
  Forget();
  ASSERT_TRUE(machine_->Down("web").ok());
  EXPECT_TRUE(store_->App("web")->powered_off);
  EXPECT_THAT(UnitCalls(), ElementsAre("DisableNow " + Unit(id)));
  EXPECT_THAT(EngineCalls(), IsEmpty());
  EXPECT_TRUE(podman_->Get(Container(id)).has_value());

  // A failed disable has to reach the caller and not be swallowed, as the app may still be
  // running.
  systemd_->FailNext("DisableNow", Error::New("systemctl disable --now failed"));
  auto failed = machine_->Down("web");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("disable --now"));
  EXPECT_TRUE(machine_->Down("nobody").error().Is(store::ErrAppNotFound));
}

// Restart chooses by the recipe label: a match means one unit restart, a changed recipe means a
// new container, and a label that cannot be compared falls back to the unit restart.
TEST_F(DeployTest, RestartRestartsTheUnitOrRecreatesTheContainer) {
  std::string id = Ready("web");
  ASSERT_TRUE(machine_->Up("web").ok());
  Settle(id);
  systemd_->SetUnit(Unit(id), {.enabled = true, .state = "active"});
  Forget();
  ASSERT_TRUE(machine_->Restart("web").ok());
  EXPECT_THAT(UnitCalls(), ElementsAre("Restart " + Unit(id)));

  // A changed recipe: the container is made again, without a reload.
  machine_->SetCPULimit("web", 500);
  Forget();
  ASSERT_TRUE(machine_->Restart("web").ok());
  // The stop succeeded, so IsActive answers no and the unit is enabled again. Compare the deploy
  // whose stop fails, which ends in Restart.
  EXPECT_THAT(UnitCalls(), ElementsAre("Stop " + Unit(id), "IsActive " + Unit(id), "EnableNow " + Unit(id)));
  for (const auto& call : EngineCalls()) EXPECT_FALSE(call.starts_with("Kill")) << call;

  // Without the account the label cannot be compared: the unit is restarted.
  users_->FailNext("LookupIDs", Error::New("no such user"));
  Forget();
  ASSERT_TRUE(machine_->Restart("web").ok());
  EXPECT_THAT(UnitCalls(), ElementsAre("Restart " + Unit(id)));
}

// These operations signal the container's supervisor and leave the unit alone, so the app's
// processes can change while the container keeps running.
TEST_F(DeployTest, SupervisorSignals) {
  std::string id = Ready("web");
  std::string off = Ready("off", "", /*powered_off=*/true);
  ASSERT_TRUE(machine_->Up("web").ok());
  podman_->SetRunning(Container(id), true);
  struct Case {
    std::string what;
    std::function<vennic::Status(const std::string&)> op;
    std::string signal;
  };
  const std::vector<Case> cases = {
      {"restart app", [&](const std::string& n) { return machine_->RestartApp(n); }, "HUP"},
      {"stop app", [&](const std::string& n) { return machine_->StopApp(n); }, "USR1"},
      {"start app", [&](const std::string& n) { return machine_->StartApp(n); }, "USR2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Forget();
    ASSERT_TRUE(c.op("web").ok());
    // Exactly one podman call: no inspect of the label comes before the signal.
    EXPECT_THAT(EngineCalls(), ElementsAre("Kill " + Container(id) + " " + c.signal));

    // This app never got a container, yet the answer is "powered off" and not "not running", so
    // the mark is checked first.
    auto refused = c.op("off");
    EXPECT_TRUE(refused.error().Is(api::ErrPoweredOff));
    EXPECT_TRUE(c.op("nobody").error().Is(store::ErrAppNotFound));
  }
  // With the mark clear but the container stopped there is nothing to signal, which is reported as
  // an invalid request.
  podman_->SetRunning(Container(id), false);
  auto gone = machine_->StopApp("web");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(api::ErrInvalidRequest));
  EXPECT_EQ(gone.error().message(), "invalid request: the container is not running (power it on first)");
}

// Over the real systemd adapter: an inactive unit makes systemctl fail
// while it prints the unit's status.
TEST_F(DeployTest, StatusAnswersPrintedTextEvenOnFailure) {
  std::string id = Ready("web");
  // Replaces only the systemd fake. The real adapter still runs its commands through the fake
  // runner, whose exit codes and output are set below.
  auto m = MachineWith([&](Services& s) { s.Systemd = std::make_shared<systemd::Service>(*runner_); });
  const std::string text = "○ " + Unit(id) + "\n     Active: inactive (dead)\n";
  // The first Status call gets exit code 3 with text, the second exit code 4 with no output.
  // Printed text counts as the answer whatever the exit code; without text the failure is
  // returned.
  runner_->On({"systemctl", "status", "--no-pager", Unit(id)}, run::Failed(3, text))
      .On({"systemctl", "status"}, run::Failed(4, ""));
  auto got = m->Status("web");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, text);

  auto silent = m->Status("web");
  ASSERT_FALSE(silent.ok());
  EXPECT_THAT(silent.error().message(), HasSubstr("exit status 4"));
  EXPECT_TRUE(m->Status("nobody").error().Is(store::ErrAppNotFound));
}

TEST_F(DeployTest, EveryRuntimeChangeNoticesTheStateCache) {
  Ready("web");
  Ready("off", "", /*powered_off=*/true);
  // Guards seen, which the callback fills from whichever thread the machine calls it on.
  Mutex mu;
  std::vector<std::string> seen;
  machine_->TEST_OnStateChanged([&](const std::string& n) {
    MutexLock lock(mu);
    seen.push_back(n);
  });
  struct Case {
    std::string what;
    std::function<bool()> op;  // true when it succeeded
    std::string app;
  };
  // The rows run in order on the same app, from deploy through power on and restart to power off.
  // Failed and refused operations are included because they must give notice too.
  const std::vector<Case> cases = {
      {"deploy", [&] { return machine_->Up("web").ok(); }, "web"},
      {"failed deploy", [&] { return machine_->Up("nobody").ok(); }, "nobody"},
      {"power on", [&] { return machine_->PowerOn("web").ok(); }, "web"},
      {"failed power on", [&] { return machine_->PowerOn("nobody").ok(); }, "nobody"},
      {"restart", [&] { return machine_->Restart("web").ok(); }, "web"},
      {"refused signal", [&] { return machine_->RestartApp("off").ok(); }, "off"},
      {"power off", [&] { return machine_->Down("web").ok(); }, "web"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The lock is released before the operation runs. The callback takes the same mutex, so
      // holding it across the call would deadlock.
      MutexLock lock(mu);
      seen.clear();
    }
    (void)c.op();
    MutexLock lock(mu);
    // Exactly one notice per operation, carrying the name as given, even for an app the store does
    // not know.
    EXPECT_THAT(seen, ElementsAre(c.app));
  }
}

// Records the power callbacks to control.
class PowerSink : public api::ControlSink {
 public:
  void PowerChanged(const std::string& name, bool powered_off) override {
    MutexLock lock(mu_);
    seen_.push_back(name + (powered_off ? " off" : " on"));
  }
  void SnapshotsChanged(const std::string&, const std::vector<store::Snapshot>&) override {}
  void UsageChanged(const std::string&, int64_t) override {}
  // Returns what was recorded and empties the record under one lock, so each row sees its own
  // callbacks and none is lost in between.
  std::vector<std::string> Take() {
    MutexLock lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  Mutex mu_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
};

// Control is told about the mark and not about the runtime, so a deploy, which leaves the mark
// alone, stays silent.
TEST_F(DeployTest, ControlHearsEveryChangeOfThePowerMark) {
  std::string id = Ready("web");
  Ready("off", "", /*powered_off=*/true);
  auto sink = std::make_shared<PowerSink>();
  machine_->SetControlSink(sink);
  systemd_->SetUnit(Unit(id), {.enabled = true, .state = "active"});
  struct Case {
    std::string what;
    std::function<void()> op;
    std::vector<std::string> want;
  };
  // Power-on and ensure report "on" even when the mark was already clear. A refused ensure and an
  // unknown app report nothing.
  const std::vector<Case> cases = {
      {"power on", [&] { (void)machine_->PowerOn("web"); }, {"web on"}},
      {"power on again", [&] { (void)machine_->PowerOn("web"); }, {"web on"}},
      {"ensure", [&] { (void)machine_->Ensure("web"); }, {"web on"}},
      {"refused ensure", [&] { (void)machine_->Ensure("off"); }, {}},
      {"deploy", [&] { (void)machine_->Up("web"); }, {}},
      {"power off", [&] { (void)machine_->Down("web"); }, {"web off"}},
      {"unknown app", [&] { (void)machine_->PowerOn("nobody"); }, {}},
      {"unknown app off", [&] { (void)machine_->Down("nobody"); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.op();
    EXPECT_EQ(sink->Take(), c.want);
  }
  EXPECT_FALSE(store_->App("nobody").ok());
}

// Deploy and restart run under the app's lock; power and the signals do not.
TEST_F(DeployTest, WhichOperationsTakeTheAppLock) {
  std::string id = Ready("web");
  ASSERT_TRUE(machine_->Up("web").ok());
  podman_->SetRunning(Container(id), true);
  struct Case {
    std::string what;
    std::function<void()> op;
    bool locks;
  };
  const std::vector<Case> cases = {
      {"deploy", [&] { (void)machine_->Up("web"); }, true},
      {"restart", [&] { (void)machine_->Restart("web"); }, true},
      {"power on", [&] { (void)machine_->PowerOn("web"); }, false},
      {"ensure", [&] { (void)machine_->Ensure("web"); }, false},
      {"signal", [&] { (void)machine_->RestartApp("web"); }, false},
      {"power off", [&] { (void)machine_->Down("web"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Makes each row start from an app that is not marked as off, whatever the row before it did.
    ASSERT_TRUE(store_->SetAppPoweredOff("web", false).ok());
    Forget();
    // The test itself holds the app's lock, so an operation that needs it must wait until unlock
    // is called.
    auto unlock = machine_->TEST_LockApp("web");
    auto done = std::async(std::launch::async, c.op);
    if (c.locks) {
      // Still blocked after 200 ms, and no call has been made, so the lock is taken before systemd
      // or podman is touched.
      EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
      EXPECT_TRUE(UnitCalls().empty());
      EXPECT_TRUE(EngineCalls().empty());
      unlock();
      EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    } else {
      // The operation must finish while the lock is still held. The 30 seconds are only an upper
      // bound for a slow machine.
      EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      unlock();
    }
    // Joins the operation before the next row resets the state and forgets the calls.
    done.wait();
  }
}

// An app that is not in the store has no id to build the unit's name from, so the given name takes
// its place and no error is returned.
TEST_F(DeployTest, UnitNameOfAnUnknownAppUsesTheName) {
  EXPECT_EQ(*machine_->TEST_UnitName("ghost"), "vennic-app@ghost");
}

// The fake runner mounts nothing, so the apps directory and the view's
// parent are tmpfs mounts of a private namespace that ignore set-id bits and
// devices, as the real binds leave them.
TEST_F(DeployTest, RawAppsViewCommands) {
  const std::string view = tmp_.path() + "/run/raw/apps";
  const std::string apps = config_->apps_dir;
  auto ran = testsupport::RunInNamespaces(CLONE_NEWNS, [&] {
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(tmp_.path() + "/run");
    for (const std::string& at : {apps, tmp_.path() + "/run"}) {
      // These flags make the apps directory look as if it already ignored set-id bits and devices,
      // which is what lets the machine skip binding it over itself.
      ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, nullptr), 0) << at;
    }
    ASSERT_TRUE(machine_->MountRawAppsView(view).ok());
    EXPECT_TRUE(std::filesystem::is_directory(view));
    EXPECT_EQ(std::filesystem::status(view).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0755));
    // An apps directory that already ignores set-id bits and devices is not
    // bound again.
    EXPECT_THAT(runner_->Commands(),
                ElementsAre(run::Args{"mount", "--make-rprivate", view}, run::Args{"umount", "-R", view},
                            run::Args{"mount", "--bind", "-o", "nosuid,nodev", apps, view},
                            run::Args{"mount", "--make-private", view}));
    // The machine switches to the view only after the last command has succeeded. The failure
    // cases below check that it otherwise stays on the plain directory.
    EXPECT_EQ(machine_->TEST_AppsRoot(), view);

    // The clean-up commands may fail; binding may not, and then the view is
    // not recorded.
    Build(Options());
    runner_->Clear();
    runner_->On({"mount", "--make-rprivate"}, run::Failed(32, "mount: not mounted"))
        .On({"umount"}, run::Failed(32, "umount: not mounted"))
        .On({"mount", "--bind"}, run::Failed(32, "mount: special device does not exist"));
    auto st = machine_->MountRawAppsView(view);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(),
                ::testing::StartsWith("cannot bind the raw apps view at " + view + ": "));
    EXPECT_THAT(st.error().message(), HasSubstr("special device does not exist"));
    EXPECT_EQ(machine_->TEST_AppsRoot(), config_->apps_dir);

    runner_->Clear();
    runner_->On({"mount", "--make-private"}, run::Failed(32, "mount: permission denied"));
    // The bind has succeeded here and only the last step fails, yet the view is still not taken
    // into use.
    st = machine_->MountRawAppsView(view);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("cannot make the raw apps view private: "));
    EXPECT_EQ(machine_->TEST_AppsRoot(), config_->apps_dir);

    // An apps directory whose mount honours set-id bits is bound over itself
    // first; when it still honours them, start-up stops before the view.
    ASSERT_EQ(::umount(apps.c_str()), 0);
    runner_->Clear();
    // The fake runner reports success but mounts nothing, so the flags read back after the bind
    // are unchanged. The machine checks the mount itself and does not rely on the command's
    // success.
    st = machine_->MountRawAppsView(view);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), apps + " still lets set-id files and device nodes take effect");
    EXPECT_THAT(runner_->Commands(),
                ElementsAre(run::Args{"mount", "--bind", "-o", "nosuid,nodev", apps, apps}));
    runner_->Clear();
    runner_->On({"mount", "--bind"}, run::Failed(32, "mount: permission denied"));
    st = machine_->MountRawAppsView(view);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("cannot bind the apps directory over itself "
                                                            "without set-id and devices: "));
    EXPECT_EQ(machine_->TEST_AppsRoot(), config_->apps_dir);
  });
  // Without the right to make a mount namespace the checks cannot run, so the test is skipped and
  // not failed.
  if (!ran.ok()) GTEST_SKIP() << "no private mount namespace: " << ran.error().message();
}

// Start-up matches every app account to its subvolume from one read of the
// accounts, not a lookup per account over thousands.
TEST_F(DeployTest, TheStartGuardReadsTheAccountsOnce) {
  const std::string view = tmp_.path() + "/run/raw/apps";
  // Adds 40 accounts whose homes lie under the view. For i = 1 the id starts with 00000001 and
  // both numbers are 1065536 + 65536 = 1131072.
  for (int i = 0; i < 40; ++i) {
    const std::string id = fmt::format("{:08x}-0000-4000-8000-000000000000", i);
    users_->Add(fmt::format("app{}", i), {view + "/" + id + "/home", 1065536 + i * 65536, 1065536 + i * 65536});
  }
  auto ran = testsupport::RunInNamespaces(CLONE_NEWNS, [&] {
    std::filesystem::create_directories(config_->apps_dir);
    std::filesystem::create_directories(tmp_.path() + "/run");
    for (const std::string& at : {config_->apps_dir, tmp_.path() + "/run"}) {
      ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, nullptr), 0) << at;
    }
    ASSERT_TRUE(machine_->MountRawAppsView(view).ok());
  });
  if (!ran.ok()) GTEST_SKIP() << "no private mount namespace: " << ran.error().message();
  std::vector<std::string> ops;
  for (const auto& c : users_->calls()) ops.push_back(c.op);
  // A lookup per account would add up to 40 further entries, so the single ReadAll shows that the
  // cost does not grow with the number of accounts.
  EXPECT_THAT(ops, ElementsAre("ReadAll"));
}

// The real mount commands, twice (the second run takes down the first view
// and leaves the apps directory's own bind as it is), inside a private mount
// namespace.
TEST_F(DeployTest, RawAppsViewIsARealPrivateBindMount) {
  const std::string view = tmp_.path() + "/raw";
  // Collects what went wrong inside the namespace for one check after it. Later checks overwrite
  // earlier ones, so the last failure is the one reported.
  std::string failure;
  auto ran = testsupport::RunInNamespaces(CLONE_NEWNS, [&] {
    // Swaps in a runner that executes the commands, so this test checks the mounts themselves
    // where the others check only the command lines.
    auto m = MachineWith([](Services& s) { s.Runner = std::make_shared<run::RootRunner>(); });
    for (int i = 0; i < 2; ++i) {
      if (auto st = m->MountRawAppsView(view); !st.ok()) {
        failure = st.error().message();
        return;
      }
    }
    // Written through the apps directory and looked up through the view, which shows that both
    // lead to the same files.
    std::ofstream(config_->apps_dir + "/seen") << "x";
    if (!std::filesystem::exists(view + "/seen")) failure = "the view does not show the apps directory";
    auto [rc, mounts] = workspace::Shell("findmnt -n -o PROPAGATION,VFS-OPTIONS " + view);
    if (mounts.find("private") == std::string::npos) failure = "propagation: " + mounts;
    if (mounts.find("nosuid,nodev") == std::string::npos) failure = "view options: " + mounts;
    // findmnt prints one line per mount, so a first newline that is not also the last means that
    // two views are stacked on each other.
    if (mounts.find('\n') != mounts.rfind('\n')) failure = "more than one mount: " + mounts;
    // The apps directory is bound over itself once, by the first run.
    auto [rc2, apps] = workspace::Shell("findmnt -n -o VFS-OPTIONS --mountpoint " + config_->apps_dir);
    if (apps.find("nosuid,nodev") == std::string::npos) failure = "apps options: " + apps;
    if (apps.find('\n') != apps.rfind('\n')) failure = "apps bound more than once: " + apps;
    (void)workspace::Shell("umount -R " + view);
  });
  if (!ran.ok()) GTEST_SKIP() << "no private mount namespace: " << ran.error().message();
  EXPECT_EQ(failure, "");
}

TEST_F(DeployTest, WorkspaceBaseOfTheBuiltInRecipe) {
  // No base and no image yet: the image of the built-in recipe is built.
  (void)machine_->EnsureWorkspaceBase();
  auto calls = EngineCalls();
  ASSERT_FALSE(calls.empty());
  // StartsWith leaves the remaining build arguments open, and Contains allows other podman calls
  // around the build. The tag is the part that matters.
  EXPECT_THAT(calls, ::testing::Contains(::testing::StartsWith("Build " + workspace::ImageTag())));
}

}  // namespace
}  // namespace vennic::node
