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
#include "bench/node/fake_node.h"
#include "bench/spread.h"

namespace {

using namespace vennic;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;

using vennic::bench::DieNode;

// One node: a machine over fresh fakes, with n apps in its store whose
// subvolumes are there and whose accounts are not, and the list that
// desires them all.
struct Node : vennic::bench::FakeNode {
  api::DesiredState desired;

  Node(const std::string& root, int n) : FakeNode(root, n) {
    desired.apps.emplace();
    for (int i = 0; i < n; ++i) {
      api::AppDesired d;
      d.id = apps[i].id;
      d.name = apps[i].name;
      d.port = apps[i].port;
      d.disk_mb = 1000 + i;
      desired.apps->push_back(d);
    }
  }

  // The host commands so far: every adapter call but the account lookups,
  // which read the account database.
  size_t Commands() const {
    static const std::set<std::string> kLookups = {"Exists", "Home", "LookupIDs", "LookupUID", "ReadAll"};
    size_t n = btrfs->Calls().size() + systemd->Calls().size() + podman->Calls().size() +
               firewall->calls().size();
    for (const auto& c : users->calls()) n += kLookups.contains(c.op) ? 0 : 1;
    return n;
  }

  void Check() const {
    for (const auto& d : *desired.apps) {
      if (!users->Get(d.name)) DieNode("no account for " + d.name);
      std::string group = node::BudgetGroup(workspace::UIDFor(d.port));
      if (btrfs->Limit(group) != d.disk_mb) DieNode("budget of " + d.name + " not capped at its limit");
      auto sv = btrfs->Get(dir + "/apps/" + d.id);
      if (!sv || !btrfs->Members(group).contains("0/" + sv->id)) DieNode("budget of " + d.name + " lacks its subvolume");
    }
    auto applies = firewall->calls();
    if (applies.empty() || applies.back().rules.size() != desired.apps->size()) DieNode("port rules do not list every app");
  }
};


}  // namespace

int main(int argc, char** argv) {
  const std::string root = argc > 1 ? argv[1] : vennic::bench::TempRoot("reconcile-bench");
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
    if (provisioned.size() != 1000) DieNode(fmt::format("{} apps provisioned of 1000", provisioned.size()));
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
