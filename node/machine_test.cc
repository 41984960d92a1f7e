/*
 * Checks how a node's Machine is put together and how it keeps per-app state. The first tests call
 * free functions directly: table naming, building the system adapters over a fake runner, and the
 * IPv6 address check. The rest use a fixture's machine and reach its internals through TEST_
 * accessors, covering derived names, limits, teardown marks and background tasks. The lock tests
 * share one pattern: one holder keeps an app's lock while another thread tries for it, and a
 * bounded wait tells blocked from free.
 */
#include "node/machine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "node/api/testing/mock.h"
#include "node/testing/fixture.h"

namespace vennic::node {
namespace {

using ::testing::ElementsAre;

// An empty id and "local" share the bare table name. Any other id here is appended after an
// underscore with its dashes turned into underscores, so "eu-west-1" gives "vennic_eu_west_1".
TEST(FirewallTableTest, NamesTheTableAfterTheNode) {
  struct Case {
    std::string node_id, table;
  } cases[] = {
      {"", "vennic"},
      {"local", "vennic"},
      {"eu-west-1", "vennic_eu_west_1"},
      {"n1", "vennic_n1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirewallTable(c.node_id), c.table) << c.node_id;
}

TEST(SystemServicesTest, BuildsEveryAdapterOverTheRunner) {
  auto runner = std::make_shared<run::FakeRunner>();
  auto s = NewSystemServices(runner, "eu-west-1", "10.0.0.5", {"192.0.2.10"}, {-1, -1}, {},
                             "/var/lib/vennic/node/firewall.nft");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_NE(s->Btrfs, nullptr);
  EXPECT_NE(s->Systemd, nullptr);
  EXPECT_NE(s->Container, nullptr);
  EXPECT_NE(s->User, nullptr);
  EXPECT_NE(s->SSH, nullptr);
  EXPECT_EQ(s->Runner, runner);
  // The configuration is only reachable on the concrete nftables type, hence the cast. It yields
  // null for another implementation, so the assertion has to come before the dereference.
  auto* fw = dynamic_cast<nftables::Service*>(s->Firewall.get());
  ASSERT_NE(fw, nullptr);
  EXPECT_EQ(fw->config().table, "vennic_eu_west_1");

  // The tools the adapters run go through the runner.
  (void)s->Systemd->Start("vennic-app@abc");
  // Exactly one command means that building the adapters ran none through the runner. The
  // assertion also guards the indexing below.
  ASSERT_EQ(runner->Commands().size(), 1u);
  EXPECT_EQ(runner->Commands()[0][0], "systemctl");
}

TEST(SystemServicesTest, RefusesABindAddressThatIsNotOne) {
  auto s = NewSystemServices(std::make_shared<run::FakeRunner>(), "", "not an address", {}, {}, {}, "");
  EXPECT_FALSE(s.ok());
}

// One qualifying address is enough, whatever else is in the list. Loopback, link-local (fe80::),
// unique local (fc00:: and fd00::), multicast (ff02::) and IPv4-mapped addresses don't count, and
// neither does plain IPv4.
TEST(GlobalIPv6Test, CountsOnlyGlobalUnicastOutsideUniqueLocal) {
  struct Case {
    std::vector<std::string> addrs;
    bool want;
  } cases[] = {
      {{}, false},
      {{"127.0.0.1", "192.0.2.1"}, false},
      {{"::1", "fe80::1", "fd00::5", "fc00::1"}, false},
      {{"::ffff:192.0.2.1"}, false},
      {{"ff02::1"}, false},
      {{"fe80::1", "2001:db8::1"}, true},
      {{"2a01:4f8::2"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasGlobalIPv6(c.addrs), c.want) << ::testing::PrintToString(c.addrs);
  }
}

class MachineTest : public MachineFixture {};

TEST_F(MachineTest, ConstructionBuildsTheStorageServicesAndMeasuresIPv6Once) {
  int probes = 0;
  MachineOptions opts;
  opts.probe_ipv6 = [&] {
    ++probes;
    return true;
  };
  EngineEnv seen;
  // Copies the environment out so it can be examined after construction. Returning null is a legal
  // outcome that the machine has to accept.
  opts.engines.screenshot = [&](const EngineEnv& env) -> std::unique_ptr<ScreenshotEngine> {
    seen = env;
    return nullptr;
  };
  // The callbacks moved in here hold references to probes and seen, so both locals must stay in
  // scope while the callbacks can run.
  Build(std::move(opts));
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(machine_->TEST_IPv6());
  EXPECT_EQ(machine_->TEST_Workspace().AppsDir(), config_->apps_dir);
  EXPECT_EQ(machine_->TEST_Workspace().DataDir(), config_->data_dir);
  EXPECT_EQ(&machine_->TEST_Runner(), runner_.get());
  EXPECT_EQ(machine_->TEST_Sandbox(), nullptr);  // no builder: no engine
  EXPECT_EQ(seen.previews_dir, config_->data_dir + "/previews");
  EXPECT_EQ(seen.app_tool, "/usr/lib/vennic/bin/vennic-app");
  EXPECT_EQ(seen.runner, runner_.get());

  // The identity the assistant engine gets comes from the store.
  std::string id = AddApp("shop");
  // The uid is stored after the engine received its environment, yet the lookup below must return
  // it. The identity callback therefore has to read the store when called, not when built.
  ASSERT_TRUE(store_->SetAppUID("shop", 1065536).ok());
  ASSERT_TRUE(seen.identity);
  auto who = seen.identity("shop");
  ASSERT_TRUE(who.ok());
  EXPECT_EQ(who->id, id);
  EXPECT_EQ(who->uid, 1065536);
  EXPECT_EQ(who->gid, who->uid);
  EXPECT_FALSE(seen.identity("nope").ok());
}

TEST_F(MachineTest, ConfinedFileAccessRefusesWithInvalidRequest) {
  std::string id = AddApp("shop");
  auto r = machine_->TEST_HomeFS().ReadFile(*machine_->TEST_AppFiles("shop"), "../escape");
  ASSERT_FALSE(r.ok());
  // The kind of error matters: a plain "not found" for the escaping path would not pass.
  EXPECT_TRUE(r.error().Is(api::ErrInvalidRequest)) << r.error().message();
}

TEST_F(MachineTest, NamesComeFromTheIdentifierOrTheName) {
  std::string id = AddApp("shop");
  EXPECT_EQ(*machine_->TEST_UnitName("shop"), "vennic-app@" + id);
  EXPECT_EQ(*machine_->TEST_ContainerName("shop"), "vennic-app-" + id);
  EXPECT_EQ(*machine_->TEST_AppSubvolume("shop"), config_->apps_dir + "/" + id);
  // No app called "ghost" was added, so the name itself stands in for the identifier and the call
  // still succeeds.
  EXPECT_EQ(*machine_->TEST_UnitName("ghost"), "vennic-app@ghost");
  EXPECT_EQ(machine_->TEST_AppFiles("shop")->Path(), config_->apps_dir + "/" + id + "/home/app");
  machine_->TEST_UseRawAppsView("/run/raw");
  EXPECT_EQ(machine_->TEST_AppFiles("shop")->Subvolume, "/run/raw/" + id);
  // The subvolume itself is always under apps-dir.
  EXPECT_EQ(*machine_->TEST_AppSubvolume("shop"), config_->apps_dir + "/" + id);
}

TEST_F(MachineTest, SameAppLockSerialises) {
  auto release = machine_->TEST_LockApp("shop");
  std::atomic<bool> got{false};
  std::thread other([&] {
    auto r = machine_->TEST_LockApp("shop");
    got = true;
    r();
  });
  // Gives the other thread time to reach the lock. A slow start can only hide an overlap, not
  // cause a false failure, because got stays false while the lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load()) << "a second holder of the same app's lock";
  // Released from another thread than the one that took it.
  std::thread([&] { release(); }).join();
  // Must follow the release: the other thread waits in LockApp until then, and joining earlier
  // would hang.
  other.join();
  EXPECT_TRUE(got.load());
}

// A hold released early gives nothing back at its end: the holder that
// took the lock meanwhile keeps it.
TEST_F(MachineTest, AnEarlyReleaseIsTheOnlyOne) {
  std::function<void()> second;
  {
    Machine::HeldAppLock first(*machine_, "shop");
    first.Release();
    // Taken inside the scope so that the destructor of first runs while second holds the lock.
    second = machine_->TEST_LockApp("shop");
  }
  auto third = std::async(std::launch::async, [&] { machine_->TEST_LockApp("shop")(); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the first hold released the second one's lock";
  // Has to run before third is destroyed, since the future of an async task blocks in its
  // destructor until the task ends.
  second();
  EXPECT_EQ(third.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// A release LockApp gave that is dropped uncalled still gives the lock back.
TEST_F(MachineTest, ADroppedReleaseGivesTheLockBack) {
  { auto release = machine_->TEST_LockApp("shop"); }
  // Shared with the detached thread, so the promise outlives whichever of the two finishes first.
  auto taken = std::make_shared<std::promise<void>>();
  std::future<void> again = taken->get_future();
  // Detached, so that a lock never given back fails the test instead of
  // hanging it.
  std::thread([m = machine_.get(), taken] {
    m->TEST_LockApp("shop")();
    taken->set_value();
  }).detach();
  EXPECT_EQ(again.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST_F(MachineTest, DifferentAppsDoNotWaitForEachOther) {
  auto release = machine_->TEST_LockApp("shop");
  auto done = std::async(std::launch::async, [&] {
    auto r = machine_->TEST_LockApp("blog");
    r();
  });
  // The 20 seconds are an upper bound, not a delay: the wait returns as soon as the other lock has
  // been taken and released.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "locking another app waited for this one";
  release();
}

TEST_F(MachineTest, ManyHoldersOfOneAppNeverOverlap) {
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        auto r = machine_->TEST_LockApp("shop");
        int n = ++inside;
        int m = most.load();
        // Raises most to n unless it is already as high. A failed exchange reloads m, so the loop
        // ends once some thread has recorded at least n. Two holders at once would leave 2 here.
        while (n > m && !most.compare_exchange_weak(m, n)) {
        }
        // Decremented before the release; otherwise the next holder could enter and count 2
        // without any real overlap.
        --inside;
        r();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(most.load(), 1);
}

TEST_F(MachineTest, TearingDownMarks) {
  EXPECT_FALSE(machine_->TEST_IsTearingDown("shop"));
  machine_->TEST_SetTearingDown("shop", true);
  EXPECT_TRUE(machine_->TEST_IsTearingDown("shop"));
  EXPECT_FALSE(machine_->TEST_IsTearingDown("blog"));
  machine_->TEST_SetTearingDown("shop", false);
  EXPECT_FALSE(machine_->TEST_IsTearingDown("shop"));
  // Two overlapping teardowns: the name stays marked until both have ended.
  machine_->TEST_SetTearingDown("shop", true);
  // Marks are counted, not flagged: the count goes 1, 2, then 1 after the first end, which still
  // reads as marked, and 0 after the second.
  machine_->TEST_SetTearingDown("shop", true);
  machine_->TEST_SetTearingDown("shop", false);
  EXPECT_TRUE(machine_->TEST_IsTearingDown("shop"));
  machine_->TEST_SetTearingDown("shop", false);
  EXPECT_FALSE(machine_->TEST_IsTearingDown("shop"));
}

TEST_F(MachineTest, LimitsAreZeroUntilSet) {
  LimitReader& view = *machine_;
  EXPECT_EQ(view.MemoryLimit("shop"), 0);
  EXPECT_EQ(view.DiskLimit("shop"), 0);
  EXPECT_EQ(machine_->TEST_CPULimit("shop"), 0);
  machine_->SetMemoryLimit("shop", 512);
  machine_->TEST_RecordDiskLimit("shop", 4096);
  machine_->SetCPULimit("shop", 1500);
  EXPECT_EQ(view.MemoryLimit("shop"), 512);
  EXPECT_EQ(view.DiskLimit("shop"), 4096);
  EXPECT_EQ(machine_->TEST_CPULimit("shop"), 1500);
  // Limits are kept per app, so setting those of "shop" leaves "blog" at zero.
  EXPECT_EQ(view.MemoryLimit("blog"), 0);
}

TEST_F(MachineTest, LookupIDsGivesTheAccountsRange) {
  // The uid and gid differ by one so that mixing them up would show.
  users_->Add("shop", {.home = "/h", .uid = 1065536, .gid = 1065537});
  auto ids = machine_->TEST_LookupIDs("shop");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->UID, 1065536);
  EXPECT_EQ(ids->GID, 1065537);
  EXPECT_EQ(ids->Count, 65536);
  EXPECT_FALSE(machine_->TEST_LookupIDs("ghost").ok());
  EXPECT_TRUE(machine_->TEST_UserExists("shop"));
  EXPECT_FALSE(machine_->TEST_UserExists("ghost"));
}

TEST_F(MachineTest, ControlSinkIsUnsetUntilSet) {
  EXPECT_EQ(machine_->TEST_ControlSink(), nullptr);
  auto sink = std::make_shared<api::MockControlSink>();
  machine_->SetControlSink(sink);
  EXPECT_EQ(machine_->TEST_ControlSink(), sink);
}

TEST_F(MachineTest, BackgroundTasksAreWaitedFor) {
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) machine_->TEST_StartBackground([&] { ++ran; });
  // Needed before ran is read, and before it goes out of scope, because the tasks hold a reference
  // to it.
  machine_->TEST_WaitBackground();
  EXPECT_EQ(ran.load(), 4);
}

}  // namespace
}  // namespace vennic::node
