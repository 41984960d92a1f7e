// The reconcile as apps grow, over the recording fakes of every host
// adapter and a real store:
//   - the host commands of a steady pass (a second reconcile with the same
//     desired list) at 100 and at 1,000 apps (goal: at most 10 at 1,000);
//   - a first reconcile of 1,000 apps whose accounts are all missing, so
//     that it provisions every one: the time per provisioned app while it
//     provisions apps 900 to 1,000 against apps 100 to 200 of the same pass
//     (goal: within 1.3), told by the moment each "Provisioned" line is
//     logged.
// Every pass is checked: each app ends with its account, its budget holding
// its subvolume and capped at its limit, and one port rule; a miss ends the
// benchmark with status 1.
//
//   reconcile_bench [directory]   (default: a new directory under /dev/shm)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "bench/spread.h"
#include "node/machine.h"
#include "store/store.h"
#include "system/btrfs/testing/fake.h"
#include "system/nftables/testing/fake.h"
#include "system/podman/testing/fake.h"
#include "system/run/testing/fake.h"
#include "system/ssh/testing/fake.h"
#include "system/systemd/testing/fake.h"
#include "system/unixuser/testing/fake.h"
#include "workspace/names.h"

namespace {

using namespace vennic;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;

void die(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  std::exit(1);
}

// One node: a machine over fresh fakes, with n apps in its store whose
// subvolumes are there and whose accounts are not.
struct Node {
  std::string dir;
  std::unique_ptr<store::Store> store;
  std::shared_ptr<btrfs::FakeBtrfs> btrfs = std::make_shared<btrfs::FakeBtrfs>(/*on_disk=*/true);
  std::shared_ptr<systemd::FakeSystemd> systemd = std::make_shared<systemd::FakeSystemd>();
  std::shared_ptr<podman::FakePodman> podman = std::make_shared<podman::FakePodman>();
  std::shared_ptr<unixuser::FakeService> users = std::make_shared<unixuser::FakeService>();
  std::shared_ptr<nftables::FakeService> firewall = std::make_shared<nftables::FakeService>();
  std::unique_ptr<node::Machine> machine;
  api::DesiredState desired;

  Node(const std::string& root, int n) : dir(root) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/apps");
    auto s = store::NewStore(dir + "/node.db");
    if (!s.ok()) die(s.error().message());
    store = std::move(*s);
    auto cfg = std::make_shared<nodeconfig::Config>();
    cfg->data_dir = dir + "/data";
    cfg->apps_dir = dir + "/apps";
    cfg->node_id = "local";
    node::Services sv;
    sv.Btrfs = btrfs;
    sv.Systemd = systemd;
    sv.Container = podman;
    sv.User = users;
    sv.SSH = std::make_shared<ssh::FakeService>();
    sv.Firewall = firewall;
    sv.Runner = std::make_shared<run::FakeRunner>();
    node::MachineOptions options;
    options.probe_ipv6 = [] { return false; };
    machine = node::Machine::New(cfg, store.get(), sv, std::move(options));
    desired.apps.emplace();
    for (int i = 0; i < n; ++i) {
      store::App a;
      a.id = fmt::format("{:012x}", 0xa00000000000ULL + static_cast<uint64_t>(i));
      a.name = fmt::format("app-{:04d}", i);
      a.port = 10001 + i;
      a.uid = workspace::UIDFor(a.port);
      if (auto st = store->AddApp(&a); !st.ok()) die(st.error().message());
      btrfs->AddSubvolume(cfg->apps_dir + "/" + a.id, {});
      api::AppDesired d;
      d.id = a.id;
      d.name = a.name;
      d.port = a.port;
      d.disk_mb = 1000 + i;
      desired.apps->push_back(d);
    }
  }
  ~Node() {
    machine.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }

  // The host commands so far: every adapter call but the account lookups,
  // which read the account database.
  size_t Commands() const {
    static const std::set<std::string> kLookups = {"Exists", "Home", "LookupIDs", "LookupUID"};
    size_t n = btrfs->Calls().size() + systemd->Calls().size() + podman->Calls().size() +
               firewall->calls().size();
    for (const auto& c : users->calls()) n += kLookups.contains(c.op) ? 0 : 1;
    return n;
  }

  void Check() const {
    for (const auto& d : *desired.apps) {
      if (!users->Get(d.name)) die("no account for " + d.name);
      std::string group = node::BudgetGroup(workspace::UIDFor(d.port));
      if (btrfs->Limit(group) != d.disk_mb) die("budget of " + d.name + " not capped at its limit");
      auto sv = btrfs->Get(dir + "/apps/" + d.id);
      if (!sv || !btrfs->Members(group).contains("0/" + sv->id)) die("budget of " + d.name + " lacks its subvolume");
    }
    auto applies = firewall->calls();
    if (applies.empty() || applies.back().rules.size() != desired.apps->size()) die("port rules do not list every app");
  }
};

std::string Root(int argc, char** argv) {
  if (argc > 1) return argv[1];
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/reconcile-bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  return tmpl;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = Root(argc, argv);
  std::mutex mu;
  std::vector<Clock::time_point> provisioned;  // guarded by mu
  log::SetSink([&](std::string_view line) {
    if (line.find("Provisioned an app that was missing") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    provisioned.push_back(Clock::now());
  });

  for (int n : {100, 1000}) {
    Node node(root + "/steady", n);
    node.machine->Reconcile(node.desired);
    node.Check();
    size_t before = node.Commands();
    node.machine->Reconcile(node.desired);
    node.Check();
    std::printf("steady reconcile at %d apps: %zu host commands%s\n", n, node.Commands() - before,
                n == 1000 ? " (goal: at most 10)" : "");
  }

  vennic::bench::Spread ratio;
  vennic::bench::Spread early_ms, late_ms;
  for (int r = 0; r < kRounds; ++r) {
    Node node(root + "/first", 1000);
    {
      std::lock_guard lock(mu);
      provisioned.clear();
    }
    node.machine->Reconcile(node.desired);
    node.Check();
    std::lock_guard lock(mu);
    if (provisioned.size() != 1000) die(fmt::format("{} apps provisioned of 1000", provisioned.size()));
    auto per_app = [&](int from, int to) {
      return std::chrono::duration<double, std::milli>(provisioned[to - 1] - provisioned[from - 1]).count() /
             (to - from);
    };
    double early = per_app(100, 200), late = per_app(900, 1000);
    early_ms.Add(early);
    late_ms.Add(late);
    ratio.Add(late / early);
  }
  log::SetSink(nullptr);
  std::printf("first reconcile of 1000 apps: %.3f ms per app at apps 100-200, %.3f at 900-1000 (medians)\n",
              early_ms.Median(), late_ms.Median());
  std::printf("per-app time at 900-1000 against 100-200: %s (goal: at most 1.3)\n", ratio.Text().c_str());
  std::filesystem::remove_all(root);
  return 0;
}
