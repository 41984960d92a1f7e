// The reconcile of desired state and the leftover pass.
//
// A reconcile records the proxy addresses, gives every desired ordinary app
// its account, home, keys and limits, powers off the apps control lists as
// off (it never starts one), runs one leftover pass and reloads the port
// rules. The leftover pass removes what deleted apps left on the host, but
// never on first sight: an item goes only when two consecutive passes found
// it orphaned. Each kind of leftover is one object in leftovers.cc.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/defer.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/path.h"
#include "node/leftovers.h"
#include "node/machine.h"
#include "workspace/names.h"

namespace vennic::node {

std::vector<std::string> Machine::Reconcile(const std::optional<api::DesiredState>& desired) {
  std::optional<KeepSet> keep;
  if (desired) {
    setProxyAddrs(desired->proxy_addresses);
    static const std::vector<api::AppDesired> kNone;
    const auto& apps = desired->apps ? *desired->apps : kNone;
    limitsReceived(applyDesired(apps));
    keep.emplace();
    for (const auto& d : apps) {
      keep->ids.insert(d.id);
      // The budget a provisioning made: an ordinary app's uid follows from
      // its port, a chat's is the one control gives.
      if (d.kind == "chat") {
        if (d.uid > 0) keep->budgets.insert(BudgetGroup(d.uid));
      } else if (d.port > 0) {
        keep->budgets.insert(BudgetGroup(workspace::UIDFor(d.port)));
      }
      if (!d.base_uuid.empty()) keep->bases.insert(d.base_uuid);
      for (const auto& s : d.snapshots) keep->snapshots.insert(s.id);
    }
  }
  auto removed = removeLeftovers(std::move(keep));
  // A desired state has set the proxy addresses.
  ReloadKnownPortRules();
  return removed;
}

bool Machine::applyDesired(const std::vector<api::AppDesired>& apps) {
  bool limits_changed = false;
  // The accounts are read once for the pass: a lookup from the top of the
  // database for each app made the pass grow with the square of the apps.
  const unixuser::PassView accounts(*services_.User);
  std::map<std::string, std::string> homes;
  if (auto listed = accounts.List(); listed.ok()) {
    for (const auto& a : *listed) homes[a.name] = a.home;
  }
  // Read once for the pass: the budgets of a steady node need no command.
  const std::optional<QuotaView> quotas = readQuotaView();
  // The port rules are reloaded once, at the reconcile's end.
  DeferredPortRules deferred;
  for (const auto& d : apps) {
    if (life_.Done()) break;  // the daemon is stopping
    if (d.kind == "chat" || d.in_transit) continue;
    // The keys, limits and budget of an app with its account: under the
    // app's lock, except after a provisioning, which takes it itself.
    auto settle = [&] {
      if (auto st = SetKeys(d.name, d.Keys(), {}); !st.ok()) {
        log::Warn("Cannot apply app keys during reconcile", {{"app", d.name}, {"error", st.error()}});
      }
      LimitsChange limits = recordLimits(d);
      limits_changed = limits_changed || limits.any;
      applyDiskBudget(d.name, d.disk_mb, quotas ? &*quotas : nullptr, &accounts);
      return limits;
    };
    bool missing = false;
    {
      HeldAppLock lock(*this, d.name);
      missing = !accounts.Exists(d.name) && !takeNameBack(d, homes);
      if (!missing) {
        auto it = homes.find(d.name);
        if (auto st = healAppHome(d.name, d.id, it == homes.end() ? "" : it->second); !st.ok()) {
          log::Warn("Cannot heal a stale app home", {{"app", d.name}, {"error", st.error()}});
        }
        LimitsChange limits = settle();
        // A running app gets a changed limit now, not at its next deploy.
        if (limits.memory_or_cpu && !d.powered_off) {
          if (auto st = applyLimitsLocked(d.name); !st.ok()) {
            log::Warn("Cannot apply changed limits to a running app", {{"app", d.name}, {"error", st.error()}});
          }
        }
      }
    }
    if (missing) {
      if (auto st = Provision(d); !st.ok()) {
        log::Warn("Cannot provision a missing app during reconcile",
                  {{"app", d.name}, {"error", st.error()}});
        continue;
      }
      log::Info("Provisioned an app that was missing on this node", {{"app", d.name}});
      settle();
    }
    const bool provisioned = missing;

    // A unit whose name cannot be known goes to Down, which reports why.
    auto active = [&] {
      auto a = isActive(d.name);
      return !a.ok() || *a;
    };
    if (d.powered_off && (provisioned || active())) {
      if (auto st = Down(d.name); !st.ok()) {
        log::Warn("Cannot power off an app during reconcile", {{"app", d.name}, {"error", st.error()}});
      } else {
        log::Info("Powered off an app that control lists as off", {{"app", d.name}});
      }
    }
  }
  return limits_changed;
}

bool Machine::takeNameBack(const api::AppDesired& d, const std::map<std::string, std::string>& homes) {
  if (!isAppID(d.id)) return false;
  for (const auto& [name, home] : homes) {
    if (name == d.name || !isHomeOf(home, d.id)) continue;
    if (foreignRenamed(name, d.id, workspace::UIDFor(d.port))) continue;
    if (auto st = renameUser(name, d.name); !st.ok()) {
      log::Warn("Cannot give an app account back its name", {{"app", d.name}, {"user", name}, {"error", st.error()}});
      return false;
    }
    renameCaches(name, d.name);
    log::Info("Gave an app account back the name control lists", {{"app", d.name}, {"from", name}});
    return true;
  }
  return false;
}

vennic::Status Machine::healAppHome(const std::string& name, const std::string& id,
                                    const std::string& current_home) {
  // The identifier comes from control and becomes a path.
  VN_TRY(checkAppID(id));
  std::string expected = appFilesByID(id).Path();
  if (current_home.empty() || current_home == expected) return Ok();
  VN_TRY(services_.User->SetHome(name, expected));
  log::Info("Healed a stale app home", {{"app", name}, {"from", current_home}, {"to", expected}});
  return Ok();
}

bool Machine::confirmOrphan(const std::string& key) {
  MutexLock lock(orphan_mu_);
  orphans_this_pass_.insert(key);
  return orphans_last_pass_.contains(key);
}

std::string Machine::idFromPoolHome(const std::string& home) {
  std::string raw;
  {
    MutexLock lock(raw_view_mu_);
    raw = raw_apps_dir_;
  }
  return idFromPoolHome(home, raw);
}

std::string Machine::idFromPoolHome(const std::string& home, const std::string& raw_view) {
  std::string clean = CleanPath(home);
  for (const std::string& root : {config_->apps_dir, raw_view}) {
    if (root.empty()) continue;
    std::string prefix = CleanPath(root) + "/";
    if (clean.starts_with(prefix) && clean.size() > prefix.size()) {
      return workspace::IDFromHomeDir(clean);
    }
  }
  return "";
}

std::vector<std::string> Machine::removeLeftovers(std::optional<KeepSet> keep) {
  // Passes run one at a time, so each compares with the one that ended
  // before it began.
  MutexLock pass_lock(orphan_pass_mu_);
  {
    MutexLock lock(orphan_mu_);
    orphans_this_pass_.clear();
  }
  Defer end_pass([this] {
    MutexLock lock(orphan_mu_);
    orphans_last_pass_ = std::move(orphans_this_pass_);
    orphans_this_pass_.clear();
  });

  LeftoverPass pass(*this, std::move(keep));
  if (!pass.Start()) return {};
  for (const auto& kind : LeftoverKinds()) kind->Sweep(pass);
  if (!pass.removed.empty()) log::Info("Removed leftovers of deleted apps", {{"apps", pass.removed}});
  return std::move(pass.removed);
}

}  // namespace vennic::node
