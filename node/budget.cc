// Disk budgets and the quota sweeps.
//
// An app's budget is the quota group "1/" + the uid of its account; it holds
// the group btrfs keeps for the app's subvolume ("0/" + subvolume id) and is
// capped at the app's disk limit, counting exclusive use only.
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/log.h"
#include "node/machine.h"
#include "store/store.h"
#include "workspace/fsutil.h"

namespace vennic::node {

namespace {

constexpr int64_t kDefaultBudgetMB = 2048;
constexpr auto kExportMaxAge = std::chrono::hours(1);
// The subvolume id of the file system's top level.
constexpr const char* kTopLevelID = "5";

}  // namespace

std::string BudgetGroup(int64_t uid) { return "1/" + std::to_string(uid); }

int64_t DiskBudgetMB(int64_t mb) { return mb > 0 ? mb : kDefaultBudgetMB; }

void Machine::SetBudgetTiming(const BudgetTiming& timing) {
  std::lock_guard lock(mu_);
  budget_timing_ = timing;
}

Machine::BudgetTiming Machine::budgetTiming() {
  std::lock_guard lock(mu_);
  return budget_timing_;
}

vennic::Status Machine::capBudget(const std::string& group, int64_t mb) {
  return services_.Btrfs->QgroupLimitExclusive(config_->apps_dir, group, DiskBudgetMB(mb));
}

vennic::Status Machine::createBudget(const std::string& group, int64_t mb) {
  (void)services_.Btrfs->QgroupCreate(config_->apps_dir, group);  // may exist already
  return capBudget(group, mb);
}

void Machine::EnableDiskBudgets() {
  if (auto st = services_.Btrfs->EnsureSimpleQuota(config_->apps_dir); !st.ok()) {
    log::Warn("Cannot enable btrfs simple quotas; disk budgets will not be enforced",
              {{"error", st.error()}});
  }
}

vennic::Status Machine::ensureBudget(const store::App& app) {
  VN_ASSIGN_OR_RETURN(workspace::IDs ids, LookupIDs(app.name));
  const std::string group = BudgetGroup(ids.UID);
  (void)services_.Btrfs->QgroupCreate(config_->apps_dir, group);  // usually there already
  if (auto st = assignToGroup(config_->apps_dir + "/" + app.id, group); !st.ok()) {
    return Wrapf(st.error(), "cannot assign the app subvolume to the disk budget of {}", app.name);
  }
  if (auto st = capBudget(group, DiskLimit(app.name)); !st.ok()) {
    return Wrapf(st.error(), "cannot cap disk budget of {}", app.name);
  }
  return Ok();
}

vennic::Status Machine::assignToGroup(const std::string& subvolume, const std::string& group) {
  VN_ASSIGN_OR_RETURN(std::string id, services_.Btrfs->RootID(subvolume));
  return services_.Btrfs->QgroupAssign(config_->apps_dir, "0/" + id, group);
}

void Machine::SetDiskLimit(const std::string& name, int64_t mb) {
  RecordDiskLimit(name, mb);
  auto app = store_->App(name);
  if (!app.ok()) {
    log::Warn("Cannot load app to set disk budget", {{"app", name}, {"error", app.error()}});
    return;
  }
  if (auto st = ensureBudget(*app); !st.ok()) {
    log::Warn("Cannot set disk budget limit",
              {{"app", name}, {"limit_mb", mb}, {"error", st.error()}});
  }
}

void Machine::destroyBudgetGently(int64_t uid) {
  const BudgetTiming timing = budgetTiming();
  const std::string group = BudgetGroup(uid);
  const auto deadline = std::chrono::steady_clock::now() + timing.destroy_limit;
  for (;;) {
    auto st = services_.Btrfs->QgroupTryDestroy(config_->apps_dir, group);
    if (st.ok()) return;
    // The machine going away ends the wait early; the sweep finds the group.
    if (std::chrono::steady_clock::now() + timing.destroy_pause > deadline ||
        life_.WaitUntil(std::chrono::steady_clock::now() + timing.destroy_pause)) {
      log::Warn("Budget qgroup still busy after teardown; the startup reconcile sweeps it",
                {{"uid", uid}, {"error", st.error()}});
      return;
    }
  }
}

Result<int64_t> Machine::MeasureDiskKB(const std::string& name) {
  VN_ASSIGN_OR_RETURN(workspace::IDs ids, LookupIDs(name));
  return services_.Btrfs->ExclusiveUsageKB(config_->apps_dir, BudgetGroup(ids.UID));
}

vennic::Status Machine::RefreshDiskUsage() {
  VN_ASSIGN_OR_RETURN(std::vector<store::App> apps, store_->Apps());
  for (const auto& a : apps) {
    std::error_code ec;
    const std::string subvolume = config_->apps_dir + "/" + (a.id.empty() ? a.name : a.id);
    if (!std::filesystem::exists(subvolume, ec)) continue;
    auto kb = MeasureDiskKB(a.name);
    if (!kb.ok()) {
      log::Warn("Cannot measure disk usage", {{"app", a.name}, {"error", kb.error()}});
      continue;
    }
    if (auto st = store_->UpdateAppUsage(a.name, *kb); !st.ok()) {
      log::Warn("Cannot record disk usage", {{"app", a.name}, {"error", st.error()}});
    }
    notifyUsage(a.name, *kb);
  }
  return Ok();
}

void Machine::DiskUsageLoop(const Context& stop) {
  const Duration interval = budgetTiming().usage_interval;
  log::Info("Starting disk usage loop", {{"interval", interval}});
  for (;;) {
    if (stop.WaitUntil(std::chrono::steady_clock::now() + interval)) {
      log::Info("Stopping disk usage loop");
      return;
    }
    if (auto st = RefreshDiskUsage(); !st.ok()) {
      log::Warn("Disk usage refresh failed", {{"error", st.error()}});
    }
  }
}

void Machine::SweepStaleQgroups() {
  const std::string& dir = config_->apps_dir;
  auto groups = services_.Btrfs->ListQgroups(dir);
  if (!groups.ok()) return;
  auto ids = services_.Btrfs->SubvolumeIDs(dir);
  if (!ids.ok()) {
    log::Warn("Cannot list subvolumes for the qgroup sweep", {{"error", ids.error()}});
    return;
  }
  std::set<std::string> live(ids->begin(), ids->end());
  live.insert(kTopLevelID);
  auto apps = store_->Apps();
  if (!apps.ok()) {
    log::Warn("Cannot list apps for the qgroup sweep", {{"error", apps.error()}});
    return;
  }
  // One app whose account cannot be looked up leaves every budget alone: its
  // budget would look unwanted.
  std::set<std::string> wanted;
  bool all_known = true;
  for (const auto& a : *apps) {
    auto app_ids = LookupIDs(a.name);
    if (!app_ids.ok()) {
      all_known = false;
      continue;
    }
    wanted.insert(BudgetGroup(app_ids->UID));
  }
  int destroyed = 0;
  for (const auto& g : *groups) {
    bool stale = false;
    if (g.starts_with("0/")) {
      stale = live.count(g.substr(2)) == 0;
    } else if (g.starts_with("1/")) {
      stale = all_known && wanted.count(g) == 0;
    }
    if (stale && services_.Btrfs->QgroupTryDestroy(dir, g).ok()) ++destroyed;
  }
  if (destroyed > 0) log::Info("Destroyed stale qgroups", {{"count", destroyed}});
}

int Machine::SweepExportSnapshots() {
  const std::string& dir = config_->apps_dir;
  auto names = workspace::ReadDirNames(dir);
  if (!names.ok()) return 0;
  const auto cutoff = std::chrono::system_clock::now() - kExportMaxAge;
  int deleted = 0;
  for (const auto& name : *names) {
    if (!name.starts_with(kExportPrefix)) continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified > cutoff) continue;
    if (services_.Btrfs->DeleteSubvolume(path).ok()) ++deleted;
  }
  return deleted;
}

void Machine::sweepExports() {
  if (int n = SweepExportSnapshots(); n > 0) {
    log::Info("Swept leftover export snapshots", {{"count", n}});
  }
}

void Machine::QgroupSweepLoop(Duration period, const Context& stop) {
  for (;;) {
    SweepStaleQgroups();
    sweepExports();
    if (stop.WaitUntil(std::chrono::steady_clock::now() + period)) return;
  }
}

}  // namespace vennic::node
