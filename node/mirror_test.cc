/*
 * Drives a Machine over the fixture's store and fake services to pin down which registry mirrors
 * get written, what a heartbeat carries, which callbacks reach control and when the after-upgrade
 * pass deploys. State goes in through Sync, Reconcile or the store, and the outcome is judged by
 * reading the store back, by a strict sink or by the calls the fake systemd recorded. Order
 * matters: the applied sequence, the version string and the stored agent version outlive a single
 * call, so later steps build on earlier ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <set>

#include "base/random.h"
#include "node/api/testing/mock.h"
#include "node/testing/fixture.h"
#include "node/version.h"
#include "testsupport/namespaces.h"

namespace vennic::node {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::StrictMock;

class MirrorTest : public MachineFixture {
 protected:
  // A failed read is reported as a test failure and gives an empty list, so the caller's own
  // comparison still runs.
  std::vector<std::string> AppNames() {
    auto apps = store_->Apps();
    EXPECT_TRUE(apps.ok());
    std::vector<std::string> names;
    if (apps.ok()) {
      for (const auto& a : *apps) names.push_back(a.name);
    }
    return names;
  }

  static store::Snapshot Snap(const std::string& id, const std::string& app, int64_t at) {
    store::Snapshot s;
    s.id = id;
    s.app_name = app;
    s.created_at = TimeOrZero(at);
    return s;
  }

  // The id is random, so two apps built with one name and different ports clash on the name alone.
  static store::App MirroredApp(const std::string& name, int64_t port) {
    store::App a;
    a.id = RandomID();
    a.name = name;
    a.port = port;
    return a;
  }
};

// The applied sequence after each step runs 5, 5, 5, 0, 3, 7, 2, 2, 9, 9, 10. Step 4 sends
// sequence 0, which skips the stale check and lowers the record, so 3 is accepted next. Step 8
// fails at 9 and leaves the record at 2, which is why the same 9 is applied in step 9 and ignored
// in step 10.
TEST_F(MirrorTest, AppliesOnlyNewerSequencesAndNotFailedWrites) {
  struct Step {
    bool reconnect;  // a new control connection first
    int64_t seq;
    bool broken;  // a mirror the store cannot write (two apps of one name)
    bool applied;
  } steps[] = {
      {false, 5, false, true},   {false, 5, false, false}, {false, 4, false, false},
      {false, 0, false, true},   {false, 3, false, true},  {false, 7, false, true},
      {true, 2, false, true},    {false, 9, true, false},  {false, 9, false, true},
      {false, 9, false, false},  {false, 10, false, true},
  };
  // Carried over from step to step: a mirror that is ignored or fails must leave the rows of the
  // last applied one.
  std::vector<std::string> in_store;
  int n = 0;
  for (const auto& s : steps) {
    // A new name each step, so a mirror applied by mistake shows up in the store.
    std::string name = "app" + std::to_string(++n);
    // Brings the record from 7 back to 0 in step 7; without it sequence 2 would be dropped as
    // stale.
    if (s.reconnect) machine_->ResetSyncSeq();
    api::SyncState m;
    m.seq = s.seq;
    m.apps = std::vector<store::App>{MirroredApp(name, 20000 + n)};
    if (s.broken) m.apps->push_back(MirroredApp(name, 21000 + n));
    auto st = machine_->Sync(m);
    // An ignored stale mirror also reports success, so the status follows the broken flag and not
    // whether the mirror was applied.
    EXPECT_EQ(st.ok(), !s.broken) << "step " << n;
    if (s.applied) in_store = {name};
    EXPECT_EQ(AppNames(), in_store) << "step " << n << " seq " << s.seq;
  }
}

TEST_F(MirrorTest, EmptyMirrorRemovesEveryAppAndSnapshot) {
  std::string id = AddApp("alpha");
  ASSERT_TRUE(store_->AddSnapshot(Snap("s1", "alpha", 1700000000)).ok());
  // Both lists are absent here. Sync treats an absent list as an empty one, so the replacement
  // clears the store instead of leaving it alone.
  ASSERT_TRUE(machine_->Sync(api::SyncState{}).ok());
  EXPECT_TRUE(AppNames().empty());
  auto snaps = store_->AllSnapshots();
  ASSERT_TRUE(snaps.ok());
  EXPECT_TRUE(snaps->empty());
}

// A first mirror that fails to be written is applied when control sends it
// again, and only then releases the start-up work.
TEST_F(MirrorTest, FirstAppliedMirrorReleasesTheStartUpWork) {
  EXPECT_FALSE(machine_->Synced().Fired());
  api::SyncState broken;
  broken.seq = 1;
  broken.apps = std::vector<store::App>{MirroredApp("a", 20001), MirroredApp("a", 20002)};
  EXPECT_FALSE(machine_->Sync(broken).ok());
  EXPECT_FALSE(machine_->Synced().Fired());
  api::SyncState resent;
  // The same sequence as the failed mirror. It is accepted because the failure left the record at
  // 0.
  resent.seq = 1;
  resent.apps = std::vector<store::App>{MirroredApp("a", 20001)};
  ASSERT_TRUE(machine_->Sync(resent).ok());
  EXPECT_EQ(AppNames(), std::vector<std::string>{"a"});
  EXPECT_TRUE(machine_->Synced().Fired());
}

// Two mirrors sent together: whichever arrives first, the newer one's rows
// are what stays.
TEST_F(MirrorTest, ConcurrentMirrorsEndWithTheNewer) {
  auto mirror = [&](const std::string& prefix, int64_t seq) {
    api::SyncState m;
    m.seq = seq;
    m.apps.emplace();
    for (int i = 0; i < 20; ++i) m.apps->push_back(MirroredApp(prefix + std::to_string(i), 20000 + i));
    return m;
  };
  // Counted over all rounds instead of stopping at the first, so a failure shows how often the
  // order went wrong.
  int wrong = 0;
  for (int64_t round = 0; round < 300; ++round) {
    // Round 0 sends 1 and 2, round 1 sends 3 and 4: both are above what earlier rounds applied, so
    // only the other thread's mirror can make one stale.
    api::SyncState older = mirror("old", 2 * round + 1);
    api::SyncState newer = mirror("new", 2 * round + 2);
    std::atomic<int> ready{0};
    auto send = [&](const api::SyncState& m) {
      ++ready;
      // Spins until both threads have arrived, so that the two calls to Sync overlap as closely as
      // possible.
      while (ready.load() < 2) {
      }
      EXPECT_TRUE(machine_->Sync(m).ok());
    };
    // Alternate which one starts first.
    std::thread a([&] { send(round % 2 == 0 ? older : newer); });
    std::thread b([&] { send(round % 2 == 0 ? newer : older); });
    a.join();
    b.join();
    auto names = AppNames();
    // A mirror replaces the whole list, so the first name tells whose rows stayed.
    if (names.empty() || !names.front().starts_with("new")) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(MirrorTest, HeartbeatReportsEveryField) {
  // The fixture's config is copied and a new machine built on the copy, so the addresses are in
  // place when the machine is made.
  auto cfg = std::make_shared<nodeconfig::Config>(*config_);
  cfg->apps_bind_address = "10.0.0.5";
  cfg->ssh_host = "node1.example.net";
  config_ = cfg;
  MachineOptions options;
  options.probe_ipv6 = [] { return false; };
  machine_ = Machine::New(cfg, store_.get(),
                          Services{btrfs_, systemd_, podman_, users_, ssh_, firewall_, runner_},
                          std::move(options));
  SetVersion("0.48.1 (abc123, built today)");
  btrfs_->SetIsBtrfs(false);

  struct Case {
    const char* key_file;  // nullptr: no host key
    std::string want_key;
  } cases[] = {
      {"  ssh-ed25519 AAAAC3Nz root@node1\n\n", "ssh-ed25519 AAAAC3Nz root@node1"},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    api::Heartbeat hb;
    // In a private mount namespace the tmpfs covers /etc/ssh for this call alone, and the host's
    // own key is neither read nor overwritten.
    auto ns = testsupport::RunInNamespaces(CLONE_NEWNS, [&] {
      ASSERT_TRUE(testsupport::MountTmpfs("/etc/ssh", 1 << 16).ok());
      // With no file written the fresh tmpfs is empty, so opening the key fails and the heartbeat
      // carries an empty string.
      if (c.key_file) std::ofstream("/etc/ssh/ssh_host_ed25519_key.pub") << c.key_file;
      hb = machine_->Heartbeat();
    });
    if (!ns.ok()) GTEST_SKIP() << "no private mount namespace here: " << ns.error().message();
    EXPECT_EQ(hb.version, "0.48.1 (abc123, built today)");
    EXPECT_FALSE(hb.btrfs_capable);
    EXPECT_EQ(hb.address, "10.0.0.5");
    EXPECT_EQ(hb.ssh_host, "node1.example.net");
    EXPECT_EQ(hb.ssh_host_key, c.want_key);
    // Measured on this host.
    EXPECT_GT(hb.stats.memory_total_mb, 0);
    EXPECT_GT(hb.stats.disk_total_mb, 0);
    EXPECT_GT(hb.stats.cpu_count, 0);
  }
  // The version is shared by the whole process, so it is put back for the tests that follow.
  SetVersion("dev");
}

TEST_F(MirrorTest, CallbacksReachTheSinkWhenThereIsOne) {
  // Without a sink nothing happens.
  machine_->TEST_NotifyPower("alpha", true);
  machine_->TEST_NotifyUsage("alpha", 12);
  machine_->TEST_SnapshotsChanged("alpha");

  AddApp("alpha");
  // Added oldest first, 600 seconds apart, while the callback is expected to list the newer one
  // first.
  ASSERT_TRUE(store_->AddSnapshot(Snap("old", "alpha", 1700000000)).ok());
  ASSERT_TRUE(store_->AddSnapshot(Snap("new", "alpha", 1700000600)).ok());
  // A strict mock fails on a call that was not expected, so a repeated or extra callback is caught
  // too.
  auto sink = std::make_shared<StrictMock<api::MockControlSink>>();
  EXPECT_CALL(*sink, PowerChanged("alpha", true));
  EXPECT_CALL(*sink, UsageChanged("alpha", 4096));
  EXPECT_CALL(*sink, SnapshotsChanged("alpha", ElementsAre(Field(&store::Snapshot::id, "new"),
                                                           Field(&store::Snapshot::id, "old"))));
  machine_->SetControlSink(sink);
  machine_->TEST_NotifyPower("alpha", true);
  machine_->TEST_NotifyUsage("alpha", 4096);
  machine_->TEST_SnapshotsChanged("alpha");
  machine_->SetControlSink(nullptr);
}

TEST_F(MirrorTest, AfterUpgradePassRunsOncePerVersion) {
  // Control's reconcile has brought the limits.
  machine_->Reconcile(api::DesiredState{});
  // alpha is brought up, its port open so the deploy's wait ends at once;
  // broken has no account and fails; a chat and a powered-off app are never
  // deployed.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one; getsockname below reads back which.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  struct AppCase {
    std::string name;
    bool account, powered_off, chat;
  } apps[] = {
      {"alpha", true, false, false},
      {"broken", false, false, false},
      {"chat1", true, false, true},
      {"sleepy", true, true, false},
  };
  // Each app's uid lies 65536 above the one before, such as 1010001 and then 1075537, so no two
  // accounts share one.
  int uid = 1010001;
  for (const auto& a : apps) {
    std::string id = AddApp(a.name, a.powered_off);
    if (a.chat) {
      ASSERT_TRUE(store_->SetAppKind(a.name, "chat").ok());
    }
    if (a.name == "alpha") {
      ASSERT_TRUE(store_->SetAppPort(a.name, ntohs(addr.sin_port)).ok());
    }
    if (a.account) users_->Add(a.name, {.home = Home(id), .uid = uid, .gid = uid});
    uid += 65536;
    WriteFile(Home(id) + "/vennic.yml", std::string(app::ConfigStub()));
  }
  // Looks for each app's unit name in the recorded systemd calls, which shows a deploy was begun
  // even if its result were not reported.
  auto deployed_units = [&] {
    std::set<std::string> units;
    for (const auto& call : systemd_->Calls()) {
      for (const auto& a : apps) {
        if (call.find(*machine_->TEST_UnitName(a.name)) != std::string::npos) units.insert(a.name);
      }
    }
    return units;
  };

  auto first = machine_->RestartStaleAgents("v2");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, std::vector<std::string>{"alpha"});
  EXPECT_EQ(deployed_units(), std::set<std::string>{"alpha"});
  auto stored = store_->Setting("agent_version");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, "v2");  // stored although broken failed

  // The second pass must return on the stored version alone, so the number of systemd calls may
  // not grow.
  size_t calls = systemd_->Calls().size();
  auto again = machine_->RestartStaleAgents("v2");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(systemd_->Calls().size(), calls);
  ::close(listener);
}

}  // namespace
}  // namespace vennic::node
