// The reconcile of desired state and the leftover pass.
//
// A reconcile records the proxy addresses, gives every desired ordinary app
// its account, home, keys and limits, powers off the apps control lists as
// off (it never starts one), runs one leftover pass and reloads the port
// rules. The leftover pass removes what deleted apps left on the host, but
// never on first sight: an item goes only when two consecutive passes found
// it orphaned.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/confined.h"
#include "base/defer.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/strings.h"
#include "node/machine.h"
#include "node/move.h"
#include "system/run/process.h"
#include "store/store.h"
#include "workspace/fsutil.h"
#include "workspace/names.h"

namespace vennic::node {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kServiceSuffix = ".service";
constexpr std::string_view kContainerPrefix = "vennic-app-";

// The inspect template of the foreign-container test: the root file system
// given with --rootfs (which podman does not list among the mounts), then
// each mount's source, one a line.
constexpr const char* kMountSourcesFormat = "{{.Rootfs}}\n{{range .Mounts}}{{.Source}}\n{{end}}";

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  text = TrimSpace(text);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.emplace_back(TrimSpace(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

// The app id of a line of the unit list; "" when the line names none.
std::string IDFromUnit(std::string_view line) {
  line = TrimSpace(line);
  std::string_view field = line.substr(0, line.find_first_of(" \t"));
  field = TrimSuffix(field, kServiceSuffix);
  if (!field.starts_with(systemd::kAppUnitPrefix)) return "";
  std::string_view id = field.substr(std::string_view(systemd::kAppUnitPrefix).size());
  if (id.empty() || id.find('@') != std::string_view::npos) return "";
  return std::string(id);
}

struct Entry {
  std::string name;
  bool dir = false;  // a directory itself, not a link to one
};

// The entries of dir; *missing is set when dir does not exist.
Result<std::vector<Entry>> ReadDir(const std::string& dir, bool* missing = nullptr) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (missing != nullptr) *missing = ec == std::errc::no_such_file_or_directory;
    return Errorf("cannot read {}: {}", dir, ec.message());
  }
  std::vector<Entry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    auto st = it->symlink_status(ec);
    out.push_back(Entry{it->path().filename().string(), !ec && fs::is_directory(st)});
  }
  if (ec) return Errorf("cannot read {}: {}", dir, ec.message());
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// The entries of a directory of apps-dir that may not exist yet: a missing
// one has none, another failure is logged with warning and gives none.
std::vector<Entry> ReadOptionalDir(const std::string& dir, std::string_view warning) {
  bool missing = false;
  auto entries = ReadDir(dir, &missing);
  if (entries.ok()) return std::move(*entries);
  if (!missing) log::Warn(warning, {{"error", entries.error()}});
  return {};
}

// Whether the tree at path holds nothing but directories; false at the
// first entry that is not one or cannot be read.
bool FilelessTree(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueFd root(fd);
  TreeWalk walk(root.get(), path, path);
  for (;;) {
    auto step = walk.Next();
    if (!step.ok()) return false;
    if (*step == TreeWalk::Step::kEnd) return true;
    if (*step == TreeWalk::Step::kLeave) continue;
    int sub = ::openat(walk.dir(), walk.name().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0 || !walk.Descend(UniqueFd(sub)).ok()) return false;
  }
}

}  // namespace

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
  auto removed = reconcileOrphans(std::move(keep));
  // A desired state has set the proxy addresses.
  ReloadKnownPortRules();
  return removed;
}

std::vector<std::string> Machine::ReconcileOrphans() { return reconcileOrphans(std::nullopt); }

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
    std::optional<HeldAppLock> lock(std::in_place, LockApp(d.name));
    bool provisioned = false;
    if (!accounts.Exists(d.name) && !takeNameBack(d, homes)) {
      lock.reset();
      if (auto st = Provision(d); !st.ok()) {
        log::Warn("Cannot provision a missing app during reconcile",
                  {{"app", d.name}, {"error", st.error()}});
        continue;
      }
      log::Info("Provisioned an app that was missing on this node", {{"app", d.name}});
      provisioned = true;
    } else {
      auto it = homes.find(d.name);
      if (auto st = healAppHome(d.name, d.id, it == homes.end() ? "" : it->second); !st.ok()) {
        log::Warn("Cannot heal a stale app home", {{"app", d.name}, {"error", st.error()}});
      }
    }
    if (auto st = SetKeys(d.name, d.Keys(), {}); !st.ok()) {
      log::Warn("Cannot apply app keys during reconcile", {{"app", d.name}, {"error", st.error()}});
    }
    LimitsChange limits = recordLimits(d);
    limits_changed = limits_changed || limits.any;
    applyDiskBudget(d.name, d.disk_mb, quotas ? &*quotas : nullptr, &accounts);
    // A running app gets a changed limit now, not at its next deploy.
    if (limits.memory_or_cpu && !provisioned && !d.powered_off) {
      if (auto st = applyLimitsLocked(d.name); !st.ok()) {
        log::Warn("Cannot apply changed limits to a running app", {{"app", d.name}, {"error", st.error()}});
      }
    }
    lock.reset();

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

bool Machine::containerForeign(const std::string& id) {
  auto out = services_.Container->Inspect(std::string(kContainerPrefix) + id, kMountSourcesFormat);
  if (!out.ok()) return false;
  auto sources = Lines(*out);
  if (sources.empty()) return false;
  std::string ours = CleanPath(config_->apps_dir) + "/";
  for (const auto& s : sources) {
    if (s.starts_with(ours)) return false;
  }
  return true;
}

std::string Machine::idFromPoolHome(const std::string& home) {
  std::string raw;
  {
    MutexLock lock(mu_);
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

std::vector<std::string> Machine::reconcileOrphans(std::optional<KeepSet> keep) {
  // Passes run one at a time, so each compares with the one that ended
  // before it began.
  MutexLock pass(orphan_pass_mu_);
  {
    MutexLock lock(orphan_mu_);
    orphans_this_pass_.clear();
  }
  Defer end_pass([this] {
    MutexLock lock(orphan_mu_);
    orphans_last_pass_ = std::move(orphans_this_pass_);
    orphans_this_pass_.clear();
  });

  const std::string& apps_dir = config_->apps_dir;
  std::vector<std::string> removed;

  run::Output units = services_.Systemd->ListUnits(std::string(systemd::kAppUnitPrefix) + "*");
  if (!units.ok()) {
    log::Warn("Cannot list app units to reconcile", {{"error", units.status.error()}});
    return {};
  }
  auto apps = store_->Apps();
  if (!apps.ok()) {
    log::Warn("Cannot list apps to reconcile units", {{"error", apps.error()}});
    return {};
  }
  if (!keep) {
    keep.emplace();
    for (const auto& a : *apps) keep->ids.insert(a.id);
  }
  // A teardown under way removes its app's things itself.
  std::set<std::string> tearing;
  {
    MutexLock lock(mu_);
    for (const auto& [name, running] : teardowns_) tearing.insert(name);
  }
  for (const auto& a : *apps) {
    if (tearing.contains(a.name)) keep->ids.insert(a.id);
  }
  auto kept = [&](const std::string& id) { return keep->ids.contains(id); };
  // A unit and a container of one id ask the same of podman once a pass.
  std::map<std::string, bool> foreign_ids;
  auto foreign = [&](const std::string& id) {
    auto [it, fresh] = foreign_ids.try_emplace(id, false);
    if (fresh) it->second = containerForeign(id);
    return it->second;
  };

  // Units.
  for (const auto& line : Lines(units.out)) {
    std::string id = IDFromUnit(line);
    if (id.empty() || kept(id) || foreign(id)) continue;
    if (!confirmOrphan("unit:" + id)) continue;
    std::string unit = workspace::UnitName(id);
    if (auto st = services_.Systemd->DisableNow(unit); !st.ok()) {
      log::Warn("Cannot disable the unit of a deleted app", {{"id", id}, {"error", st.error()}});
    }
    if (auto st = services_.Systemd->ResetFailed(unit); !st.ok()) {
      log::Debug("Cannot reset the unit of a deleted app", {{"id", id}, {"error", st.error()}});
    }
    removed.push_back(id);
  }

  // Containers.
  if (auto names = services_.Container->Names(true); !names.ok()) {
    log::Warn("Cannot list containers to reconcile", {{"error", names.error()}});
  } else {
    for (const auto& line : Lines(*names)) {
      // A base export killed before its end left its container.
      if (workspace::IsExportContainerOf(line, apps_dir)) {
        if (confirmOrphan("export:" + line) && workspace_->RemoveLeftExport(line)) {
          log::Info("Removed the container of a base export cut short", {{"container", line}});
        }
        continue;
      }
      if (!line.starts_with(kContainerPrefix) || line.size() == kContainerPrefix.size()) continue;
      std::string id = line.substr(kContainerPrefix.size());
      if (kept(id) || foreign(id)) continue;
      if (!confirmOrphan("container:" + id)) continue;
      if (auto st = services_.Container->RemoveForce(workspace::ContainerName(id)); !st.ok()) {
        log::Warn("Cannot remove the container of a deleted app", {{"id", id}, {"error", st.error()}});
        continue;
      }
      removed.push_back(id);
    }
  }

  // Subvolumes.
  if (auto entries = ReadDir(apps_dir); !entries.ok()) {
    log::Warn("Cannot list app subvolumes to reconcile", {{"error", entries.error()}});
  } else {
    for (const auto& e : *entries) {
      if (!e.dir || e.name.starts_with('.') || kept(e.name)) continue;
      if (!confirmOrphan("subvol:" + e.name)) continue;
      std::string path = apps_dir + "/" + e.name;
      if (auto st = services_.Btrfs->DeleteSubvolume(path); !st.ok()) {
        log::Debug("Cannot delete orphaned app subvolume; trying a plain remove",
                   {{"id", e.name}, {"path", path}, {"error", st.error()}});
      }
      ::rmdir(path.c_str());
      if (workspace::PathExists(path) && FilelessTree(path)) (void)RemoveTree(path);
      if (workspace::PathExists(path)) {
        log::Warn("Orphaned app subvolume still present; leaving it in place",
                  {{"id", e.name}, {"path", path}});
        continue;
      }
      log::Info("Removed orphaned app subvolume", {{"id", e.name}, {"path", path}});
      removed.push_back(e.name);
    }
  }

  // Accounts, read once for this step and the groups'.
  const unixuser::PassView host_accounts(*services_.User);
  if (auto accounts = host_accounts.List(); !accounts.ok()) {
    log::Warn("Cannot list app accounts to reconcile", {{"error", accounts.error()}});
  } else {
    for (const auto& a : *accounts) {
      std::string id = idFromPoolHome(a.home);
      if (id.empty() || kept(id) || tearing.contains(a.name)) continue;
      if (!confirmOrphan("user:" + a.name)) continue;
      if (auto st = services_.User->KillProcesses(a.name); !st.ok()) {
        log::Debug("Cannot kill processes of an orphaned account",
                   {{"user", a.name}, {"error", st.error()}});
      }
      if (auto st = services_.User->Delete(a.name); !st.ok()) {
        log::Warn("Cannot delete the account of a deleted app", {{"user", a.name}, {"error", st.error()}});
        continue;
      }
      removed.push_back(a.name);
    }
  }

  // The budgets of the apps kept, which are named by their uids.
  std::set<std::string> known_budgets = keep->budgets;
  for (const auto& a : *apps) {
    known_budgets.insert(BudgetGroup(a.uid));
    // Provisioning makes an ordinary app's budget from its port.
    if (a.kind != "chat" && a.port > 0) known_budgets.insert(BudgetGroup(workspace::UIDFor(a.port)));
  }

  // Unix groups: one in the app range that no account of its name owns is
  // what an account creation cut short after groupadd left.
  if (auto groups = host_accounts.Groups(); !groups.ok()) {
    log::Debug("Cannot list groups to reconcile", {{"error", groups.error()}});
  } else {
    for (const auto& g : *groups) {
      if (g.gid < kFirstAppUID || !g.members.empty() || g.name == unixuser::kAppsGroup ||
          !unixuser::ValidName(g.name) || known_budgets.contains(BudgetGroup(g.gid)) ||
          tearing.contains(g.name) || host_accounts.Exists(g.name)) {
        continue;
      }
      // As for budgets: an account being made claims its uid's budget.
      MutexLock lock(budget_mu_);
      if (budget_holds_.contains(BudgetGroup(g.gid)) || !confirmOrphan("group:" + g.name)) continue;
      if (auto st = services_.User->DeleteGroup(g.name); !st.ok()) {
        log::Debug("Cannot delete stray app group", {{"group", g.name}, {"error", st.error()}});
      } else {
        log::Info("Removed a stray app group", {{"group", g.name}, {"gid", g.gid}});
      }
    }
  }

  // Budget quota groups.
  if (auto groups = services_.Btrfs->ListBudgetGroups(apps_dir); !groups.ok()) {
    log::Debug("Cannot list budget qgroups to reconcile", {{"error", groups.error()}});
  } else {
    const std::set<std::string>& known = known_budgets;
    for (const auto& g : *groups) {
      if (known.contains(g)) continue;
      // Held across the check and the destroy: a group that a receive or a
      // provisioning claims is not yet any app's, and no claim may start
      // while it goes.
      MutexLock lock(budget_mu_);
      if (budget_holds_.contains(g) || !confirmOrphan("budget:" + g)) continue;
      if (auto st = services_.Btrfs->QgroupDestroy(apps_dir, g); !st.ok()) {
        log::Debug("Cannot destroy stray budget qgroup", {{"group", g}, {"error", st.error()}});
      } else {
        log::Info("Removed a stray budget qgroup", {{"group", g}});
      }
    }
  }

  // Snapshot subvolumes.
  if (auto records = store_->AllSnapshots(); !records.ok()) {
    log::Warn("Cannot list snapshot records to reconcile; skipping snapshot GC",
              {{"error", records.error()}});
  } else {
    std::set<std::string> known = keep->snapshots;
    for (const auto& s : *records) known.insert(s.id);
    std::string root = apps_dir + "/.snapshots";
    for (const auto& ad : ReadOptionalDir(root, "Cannot list snapshot subvolumes to reconcile")) {
      if (!ad.dir) continue;
      std::string app_path = root + "/" + ad.name;
      auto snaps = ReadDir(app_path);
      if (!snaps.ok()) {
        log::Warn("Cannot list an app's snapshot subvolumes to reconcile",
                  {{"app", ad.name}, {"error", snaps.error()}});
        continue;
      }
      for (const auto& s : *snaps) {
        if (!s.dir || known.contains(s.name)) continue;
        if (!confirmOrphan("snap:" + ad.name + "/" + s.name)) continue;
        std::string path = app_path + "/" + s.name;
        if (auto st = services_.Btrfs->DeleteSubvolume(path); !st.ok()) {
          log::Debug("Cannot delete orphaned snapshot subvolume; trying a plain remove",
                     {{"app", ad.name}, {"snapshot", s.name}, {"path", path}, {"error", st.error()}});
        }
        ::rmdir(path.c_str());
        if (workspace::PathExists(path)) {
          log::Warn("Orphaned snapshot subvolume still present; leaving it in place",
                    {{"app", ad.name}, {"snapshot", s.name}, {"path", path}});
        } else {
          log::Info("Removed orphaned snapshot subvolume",
                    {{"app", ad.name}, {"snapshot", s.name}, {"path", path}});
        }
      }
      ::rmdir(app_path.c_str());  // only when now empty
    }
  }

  // Retained bases.
  {
    std::set<std::string> known = keep->bases;
    for (const auto& a : *apps) {
      if (!a.base_uuid.empty()) known.insert(a.base_uuid);
    }
    std::string root = workspace_->RecvBasesDir();
    for (const auto& b : ReadOptionalDir(root, "Cannot list retained base images to reconcile")) {
      if (!b.dir || known.contains(b.name) || !confirmOrphan("recvbase:" + b.name)) continue;
      std::string path = root + "/" + b.name;
      cleanMoveStaging(path);
      if (workspace::PathExists(path)) {
        log::Warn("Unreferenced retained base still present; leaving it in place",
                  {{"base", b.name}, {"path", path}});
      } else {
        log::Info("Removed a retained base image no app shares", {{"base", b.name}});
      }
    }
  }

  // Move staging.
  {
    std::string root = apps_dir + "/" + std::string(kMovesDir);
    for (const auto& e : ReadOptionalDir(root, "Cannot list move staging to reconcile")) {
      if (!e.dir) continue;
      std::string id(TrimSuffix(TrimSuffix(e.name, kRecvSuffix), kLiveBasisSuffix));
      std::string path = root + "/" + e.name;
      const bool recv = e.name.ends_with(kRecvSuffix);
      auto drop = [&] {
        if (recv) {
          cleanMoveStaging(path);
        } else if (auto st = services_.Btrfs->DeleteSubvolume(path); !st.ok()) {
          log::Debug("Cannot delete orphaned move staging subvolume", {{"path", path}, {"error", st.error()}});
        }
      };
      const std::string key = "staging:" + e.name;
      if (recv || e.name.ends_with(kLiveBasisSuffix)) {
        // A move's staging outlives only a move cut short: one that no
        // running send or receive uses is a leftover also of an app this
        // node keeps.
        if (!dropUnlessMoving(id, recv, key, drop)) continue;
      } else {
        if (kept(id) || !confirmOrphan(key)) continue;
        drop();
      }
      if (workspace::PathExists(path)) {
        log::Warn("Orphaned move staging still present; leaving it in place", {{"path", path}});
      } else {
        log::Info("Removed orphaned move staging", {{"path", path}});
      }
    }
  }

  if (!removed.empty()) log::Info("Removed leftovers of deleted apps", {{"apps", removed}});
  return removed;
}

}  // namespace vennic::node
