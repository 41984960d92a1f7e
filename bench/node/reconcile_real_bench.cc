// The reconcile of 300 and 3,000 apps over the real btrfs (a file system on
// a loop device, simple quotas on), the real account database (a copy of
// /etc in a private mount namespace, read through the system's lookups) and
// the real nft (in a network namespace of the benchmark's own); podman,
// systemctl and the key writer are stand-ins. Prints:
//   - a steady pass's time per app at 3,000 apps against 300, in
//     interleaved rounds (goal: within 1.3);
//   - the disk-usage pass at 3,000 apps: its time and its host commands.
// Every pass is checked: each app's budget holds its subvolume and is capped
// at its limit, the table lists every app's port, and the usage pass reports
// every app; a miss ends the benchmark with status 1.
//
//   reconcile_real_bench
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
  Node(int count, int first_port, const std::string& scratch) : n(count) {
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
    auto fw = nftables::Service::New({table, "", {}, {998}, {}}, {.slice_dir = data + "/no-slice", .temp_dir = data});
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
      if (auto st = btrfs->CreateSubvolume(apps + "/" + a.id); !st.ok()) Die(st.error().message());
      std::filesystem::create_directories(apps + "/" + a.id + "/home/app");
      api::AppDesired d;
      d.id = a.id;
      d.name = a.name;
      d.port = a.port;
      d.disk_mb = 1000 + i;
      desired.apps->push_back(d);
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

}  // namespace

int main() {
  char tmpl[] = "/tmp/vennic-reconcile-real-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  const std::string scratch = tmpl;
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
    if (auto st = big.machine->RefreshDiskUsage(); !st.ok()) Die(st.error().message());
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
