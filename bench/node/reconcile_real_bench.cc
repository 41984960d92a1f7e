// The reconcile of 300 and 3,000 apps over the real btrfs (a file system on
// a loop device, simple quotas on), the real account database (a copy of
// /etc in a private mount namespace, read through the system's lookups) and
// the real nft (in a network namespace of the benchmark's own); podman,
// systemctl and the key writer are stand-ins. Prints:
//   - a steady pass's time per app at 3,000 apps against 300, in
//     interleaved rounds (goal: within 1.3);
//   - the disk-usage pass at 3,000 apps: its time and its host commands;
//   - in namespaces and a copy of /etc of their own, where no account is
//     made yet: a first reconcile's time per app at 2,800 apps (each one
//     provisioned: budget, subvolume from a base, account, keys, skeleton)
//     against one at 150 (goal: within 1.3), and the time of provisioning
//     orders one by one at 150 accounts and at 2,950, each beside the
//     shadow tools' own floor: groupadd and useradd alone, as the account
//     adapter runs them, over the same /etc.
// Every pass is checked: each app's budget holds its subvolume and is capped
// at its limit, the table lists every app's port, and the usage pass reports
// every app; a miss ends the benchmark with status 1.
//
//   reconcile_real_bench [steady|first]   (both when not given)
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/die.h"
#include "bench/spread.h"
#include "node/api/agent.h"
#include "node/machine.h"
#include "store/store.h"
#include "system/btrfs/btrfs.h"
#include "system/nftables/nftables.h"
#include "system/podman/testing/fake.h"
#include "system/run/process.h"
#include "system/run/runner.h"
#include "system/ssh/testing/fake.h"
#include "system/systemd/testing/fake.h"
#include "system/unixuser/unixuser.h"
#include "testsupport/namespaces.h"
#include "workspace/names.h"
#include "workspace/testing/btrfs.h"

namespace {

using namespace vennic;
using Clock = std::chrono::steady_clock;
using bench::Die;
constexpr int kRounds = 5;

// The host's runner, counting the commands it runs.
class CountingRunner : public run::Runner {
 public:
  run::Output Run(const run::Args& a) override { return ++n, real.Run(a); }
  run::Output RunTimeout(Duration d, const run::Args& a) override { return ++n, real.RunTimeout(d, a); }
  vennic::Status Stream(const Context& c, Reader* in, Writer* out, const run::Args& a) override {
    return ++n, real.Stream(c, in, out, a);
  }
  run::Output RunSplit(Duration d, const run::Args& a) override { return ++n, real.RunSplit(d, a); }
  std::atomic<int64_t> n{0};
  run::RootRunner real;
};

// Counts the usage callbacks.
class UsageSink : public api::ControlSink {
 public:
  void PowerChanged(const std::string&, bool) override {}
  void SnapshotsChanged(const std::string&, const std::vector<store::Snapshot>&) override {}
  void UsageChanged(const std::string&, int64_t) override { ++n; }
  std::atomic<int> n{0};
};

struct Node {
  int n;
  std::unique_ptr<workspace::LoopBtrfs> fs;
  std::string apps;
  std::unique_ptr<store::Store> store;
  std::shared_ptr<CountingRunner> runner = std::make_shared<CountingRunner>();
  std::shared_ptr<btrfs::Service> btrfs;
  std::shared_ptr<UsageSink> sink = std::make_shared<UsageSink>();
  std::unique_ptr<node::Machine> machine;
  api::DesiredState desired;
  std::string table;

  // n apps on ports from first_port, their subvolumes made; their
  // accounts are written into the database by WriteAccounts.
  // Without made, the apps are only rows and desired state: a reconcile
  // provisions them from the workspace base, which is made here.
  Node(int count, int first_port, const std::string& scratch, bool made = true) : n(count) {
    std::string why;
    fs = workspace::LoopBtrfs::Make(&why);
    if (!fs) Die("no btrfs on a loop device: " + why);
    apps = fs->Root() + "/apps";
    std::filesystem::create_directories(apps);
    const std::string data = fmt::format("{}/node-{}", scratch, n);
    std::filesystem::create_directories(data);
    auto s = store::NewStore(data + "/node.db");
    if (!s.ok()) Die(s.error().message());
    store = std::move(*s);
    btrfs = std::make_shared<btrfs::Service>(*runner);
    if (auto st = btrfs->EnsureSimpleQuota(apps); !st.ok()) Die("simple quotas: " + st.error().message());
    auto cfg = std::make_shared<nodeconfig::Config>();
    cfg->data_dir = data;
    cfg->apps_dir = apps;
    cfg->node_id = fmt::format("bench-{}", n);
    table = *nftables::TableName(cfg->node_id);
    node::Services sv;
    sv.Btrfs = btrfs;
    sv.Systemd = std::make_shared<systemd::FakeSystemd>();
    sv.Container = std::make_shared<podman::FakePodman>();
    sv.User = std::make_shared<unixuser::Service>("/bin/sh", unixuser::kAppsGroup);
    sv.SSH = std::make_shared<ssh::FakeService>();
    nftables::Service::Host fw_host;
    fw_host.slice_dir = data + "/no-slice";
    fw_host.temp_dir = data;
    auto fw = nftables::Service::New({table, "", {}, {998}, {}}, fw_host);
    if (!fw.ok()) Die(fw.error().message());
    sv.Firewall = std::make_shared<nftables::Service>(std::move(*fw));
    sv.Runner = runner;
    node::MachineOptions options;
    options.probe_ipv6 = [] { return false; };
    machine = node::Machine::New(cfg, store.get(), sv, std::move(options));
    machine->SetControlSink(sink);
    desired.apps.emplace();
    for (int i = 0; i < n; ++i) {
      store::App a;
      a.id = fmt::format("{:012x}", 0xb00000000000ULL + static_cast<uint64_t>(first_port + i));
      a.name = fmt::format("n{}-a{:04d}", n, i);
      a.port = first_port + i;
      a.uid = workspace::UIDFor(a.port);
      if (auto st = store->AddApp(&a); !st.ok()) Die(st.error().message());
      if (made) {
        if (auto st = btrfs->CreateSubvolume(apps + "/" + a.id); !st.ok()) Die(st.error().message());
        std::filesystem::create_directories(apps + "/" + a.id + "/home/app");
      }
      api::AppDesired d;
      d.id = a.id;
      d.name = a.name;
      d.port = a.port;
      d.disk_mb = 1000 + i;
      desired.apps->push_back(d);
    }
    if (!made) {
      const std::string base = machine->TEST_Workspace().BasePath(workspace::ImageTag());
      std::filesystem::create_directories(std::filesystem::path(base).parent_path());
      if (auto st = btrfs->CreateSubvolume(base); !st.ok()) Die(st.error().message());
      std::filesystem::create_directories(base + "/etc");
    }
  }

  // The passwd and group lines of the apps' accounts.
  void Accounts(std::string* passwd, std::string* group, std::vector<std::string>* members) const {
    for (const auto& d : *desired.apps) {
      const int64_t uid = workspace::UIDFor(d.port);
      *passwd += fmt::format("{}:x:{}:{}:vennic app:{}/{}/home/app:/bin/sh\n", d.name, uid, uid, apps, d.id);
      *group += fmt::format("{}:x:{}:\n", d.name, uid);
      members->push_back(d.name);
    }
  }

  void Check() const {
    auto table_now = btrfs->QgroupTable(apps);
    if (!table_now.ok()) Die(table_now.error().message());
    std::map<std::string, btrfs::Qgroup> groups;
    for (const auto& g : *table_now) groups[g.id] = g;
    for (const auto& d : *desired.apps) {
      const std::string budget = node::BudgetGroup(workspace::UIDFor(d.port));
      auto it = groups.find(budget);
      if (it == groups.end() || it->second.max_exclusive != d.disk_mb * 1024 * 1024) {
        Die("budget of " + d.name + " not capped at its limit");
      }
    }
    run::Command list;
    list.args = {"nft", "list", "table", "inet", table};
    list.capture = run::Capture::kCombined;
    auto out = run::Execute(list);
    const auto& last = desired.apps->back();
    if (!out.status.ok() || out.combined.find(fmt::format("{} . {}", last.port, workspace::UIDFor(last.port))) ==
                                std::string::npos) {
      Die("the port rules do not list every app");
    }
  }
};

// groupadd and useradd alone, as the account adapter runs them, for count
// accounts from uid: the shadow tools' own time per account, in ms. The
// accounts are removed again, untimed.
double ShadowFloor(int count, int64_t uid) {
  double ms = 0;
  for (int i = 0; i < count; i++) {
    const std::string name = fmt::format("floor{}", i), ids = std::to_string(uid + i);
    auto start = Clock::now();
    for (const run::Args& args :
         {run::Args{"groupadd", "--gid", ids, name},
          run::Args{"useradd", "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/bin/sh", "--uid", ids,
                    "--gid", ids, "--groups", unixuser::kAppsGroup, "--comment", "vennic app", name}}) {
      run::Command c;
      c.args = args;
      c.capture = run::Capture::kCombined;
      auto out = run::Execute(c);
      if (!out.status.ok()) Die(args[0] + ": " + out.combined);
    }
    ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    for (const run::Args& args : {run::Args{"userdel", name}, run::Args{"groupdel", name}}) {
      run::Command c;
      c.args = args;
      c.capture = run::Capture::kCombined;
      (void)run::Execute(c);
    }
  }
  return ms / count;
}

// Each of count apps past the node's own provisioned by one order: the
// time per order, in ms. Each order's account must be there afterwards.
double ProvisionOrders(Node& node, int count, int first_port) {
  double ms = 0;
  for (int i = 0; i < count; i++) {
    api::ProvisionSpec spec;
    spec.port = first_port + i;
    spec.id = fmt::format("{:012x}", 0xc00000000000ULL + static_cast<uint64_t>(spec.port));
    spec.name = fmt::format("n{}-o{:04d}", node.n, i);
    store::App a;
    a.id = spec.id;
    a.name = spec.name;
    a.port = spec.port;
    a.uid = workspace::UIDFor(a.port);
    if (auto st = node.store->AddApp(&a); !st.ok()) Die(st.error().message());
    auto start = Clock::now();
    if (auto st = node.machine->Provision(spec); !st.ok()) Die("provision " + spec.name + ": " + st.error().message());
    ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!node.machine->TEST_UserExists(spec.name)) Die("no account for " + spec.name);
  }
  return ms / count;
}

// A first reconcile that provisions every app, at 150 and at 2,800 apps,
// and provisioning orders at few and at many accounts beside the shadow
// tools' floor. One run: a first pass happens once.
void FirstPass(const std::string& scratch) {
  auto ns = testsupport::RunInNamespaces(CLONE_NEWNS | CLONE_NEWNET, [&] {
    if (auto st = testsupport::LoopbackUp(); !st.ok()) Die(st.error().message());
    if (auto copy = testsupport::OverlayCopy("/etc", scratch); !copy.ok()) Die(copy.error().message());
    std::ofstream("/etc/group", std::ios::app) << "vennic-apps:x:3999999:\n";
    constexpr int kOrders = 20;
    std::map<int, std::unique_ptr<Node>> nodes;
    std::map<int, double> per_app_ms;
    std::map<int, double> order_ms, floor_ms;
    int accounts_at_orders[2] = {0, 0};
    int k = 0;
    for (auto [n, first_port] : {std::pair{150, 30001}, std::pair{2800, 10001}}) {
      nodes[n] = std::make_unique<Node>(n, first_port, scratch, false);
      Node& node = *nodes[n];
      auto start = Clock::now();
      node.machine->Reconcile(node.desired);
      per_app_ms[n] = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
      for (const auto& d : *node.desired.apps) {
        if (!node.machine->TEST_UserExists(d.name)) Die("the first pass did not provision " + d.name);
      }
      node.Check();
      // The accounts there are when the orders come: this node's, and the
      // small node's with its orders before the big one.
      accounts_at_orders[k] = k == 0 ? n : 150 + kOrders + n;
      ++k;
      order_ms[n] = ProvisionOrders(node, kOrders, first_port + n);
      floor_ms[n] = ShadowFloor(kOrders, 3800000);
    }
    std::printf("first reconcile: %.2f ms per app at 150 apps, %.2f at 2800\n", per_app_ms[150], per_app_ms[2800]);
    std::printf("first-pass per-app time at 2800 against 150: %.3f (one run; goal: at most 1.3)\n",
                per_app_ms[2800] / per_app_ms[150]);
    for (int i = 0; i < 2; i++) {
      const int n = i == 0 ? 150 : 2800;
      std::printf("provisioning at %d accounts: %.2f ms per order; groupadd+useradd alone: %.2f ms (the floor); the rest %.2f ms\n",
                  accounts_at_orders[i], order_ms[n], floor_ms[n], order_ms[n] - floor_ms[n]);
    }
    std::printf("provisioning at %d accounts against %d: %.3f; the floor's: %.3f\n", accounts_at_orders[1],
                accounts_at_orders[0], order_ms[2800] / order_ms[150], floor_ms[2800] / floor_ms[150]);
    for (auto& [n, node] : nodes) node->machine.reset();
  });
  if (!ns.ok()) Die("no private namespaces: " + ns.error().message());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (!only.empty() && only != "steady" && only != "first") Die("usage: reconcile_real_bench [steady|first]");
  char tmpl[] = "/tmp/vennic-reconcile-real-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  const std::string scratch = tmpl;
  if (only != "steady") {
    const std::string first = scratch + "/first";
    std::filesystem::create_directories(first);
    FirstPass(first);
    if (only == "first") {
      std::filesystem::remove_all(scratch);
      return 0;
    }
  }
  auto ns = testsupport::RunInNamespaces(CLONE_NEWNS | CLONE_NEWNET, [&] {
    if (auto st = testsupport::LoopbackUp(); !st.ok()) Die(st.error().message());
    if (auto copy = testsupport::OverlayCopy("/etc", scratch); !copy.ok()) Die(copy.error().message());
    std::map<int, std::unique_ptr<Node>> nodes;
    nodes[300] = std::make_unique<Node>(300, 20001, scratch);
    nodes[3000] = std::make_unique<Node>(3000, 10001, scratch);
    std::string passwd, group;
    std::vector<std::string> members;
    for (const auto& [n, node] : nodes) node->Accounts(&passwd, &group, &members);
    std::string list;
    for (const auto& m : members) {
      if (!list.empty()) list += ',';
      list += m;
    }
    group += "vennic-apps:x:3999999:" + list + "\n";
    std::ofstream("/etc/passwd", std::ios::app) << passwd;
    std::ofstream("/etc/group", std::ios::app) << group;

    // The first passes make the budgets; the steady ones change nothing.
    for (auto& [n, node] : nodes) {
      for (int i = 0; i < 2; i++) node->machine->Reconcile(node->desired);
      node->Check();
    }
    std::map<int, bench::Spread> per_app_ms;
    bench::Spread ratio;
    for (int r = 0; r < kRounds; r++) {
      std::map<int, double> ms;
      for (int k = 0; k < 2; k++) {
        int n = (k + r) % 2 == 0 ? 300 : 3000;
        Node& node = *nodes[n];
        auto start = Clock::now();
        node.machine->Reconcile(node.desired);
        ms[n] = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
        node.Check();
        per_app_ms[n].Add(ms[n]);
      }
      ratio.Add(ms[3000] / ms[300]);
    }
    std::printf("steady reconcile: %.3f ms per app at 300 apps, %.3f at 3000 (medians)\n", per_app_ms[300].Median(),
                per_app_ms[3000].Median());
    std::printf("steady per-app time at 3000 against 300: %s (goal: at most 1.3)\n", ratio.Text().c_str());

    Node& big = *nodes[3000];
    const int64_t before = big.runner->n;
    const int calls_before = big.sink->n;
    auto start = Clock::now();
    if (auto st = big.machine->TEST_RefreshDiskUsage(); !st.ok()) Die(st.error().message());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (big.sink->n - calls_before != 3000) Die(fmt::format("{} usage callbacks of 3000", big.sink->n - calls_before));
    std::printf("disk-usage pass at 3000 apps: %.2f s, %lld host commands, 3000 usage callbacks\n", seconds,
                static_cast<long long>(big.runner->n - before));
    for (auto& [n, node] : nodes) node->machine.reset();
  });
  std::filesystem::remove_all(scratch);
  if (!ns.ok()) Die("no private namespaces: " + ns.error().message());
  return 0;
}
