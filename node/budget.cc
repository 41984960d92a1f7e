// Disk budgets and the quota sweeps.
//
// An app's budget is the quota group "1/" + the uid of its account; it holds
// the group btrfs keeps for the app's subvolume ("0/" + subvolume id) and is
// capped at the app's disk limit, counting exclusive use only.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "base/log.h"
#include "base/mutex.h"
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

void Machine::TEST_SetBudgetTiming(const BudgetTiming& timing) {
  MutexLock lock(budget_timing_mu_);
  budget_timing_ = timing;
}

Machine::BudgetTiming Machine::budgetTiming() {
  MutexLock lock(budget_timing_mu_);
  return budget_timing_;
}

std::chrono::steady_clock::time_point Machine::budgetNow() {
  std::function<std::chrono::steady_clock::time_point()> now;
  {
    MutexLock lock(budget_timing_mu_);
    now = budget_timing_.now;
  }
  return now ? now() : std::chrono::steady_clock::now();
}

Machine::HeldBudget::HeldBudget(Machine& m, std::string group) : m_(m), group_(std::move(group)) {
  MutexLock lock(m_.budget_mu_);
  ++m_.budget_holds_[group_];
  ++m_.budget_claims_[group_];
}

Machine::HeldBudget::~HeldBudget() {
  MutexLock lock(m_.budget_mu_);
  if (--m_.budget_holds_[group_] <= 0) m_.budget_holds_.erase(group_);
}

Machine::HeldBudget Machine::claimBudget(const std::string& group) { return HeldBudget(*this, group); }

Machine::HeldBudget Machine::TEST_ClaimBudget(const std::string& group) { return claimBudget(group); }

uint64_t Machine::budgetClaims(const std::string& group) {
  MutexLock lock(budget_mu_);
  auto it = budget_claims_.find(group);
  return it == budget_claims_.end() ? 0 : it->second;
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

std::optional<Machine::QuotaView> Machine::readQuotaView() {
  const std::string& dir = config_->apps_dir;
  auto table = services_.Btrfs->QgroupTable(dir);
  if (!table.ok()) {
    log::Debug("Cannot read the qgroup table; checking budgets one by one", {{"error", table.error()}});
    return std::nullopt;
  }
  auto subvolumes = services_.Btrfs->ListSubvolumes(dir);
  if (!subvolumes.ok()) {
    log::Debug("Cannot list subvolumes; checking budgets one by one", {{"error", subvolumes.error()}});
    return std::nullopt;
  }
  QuotaView view;
  for (auto& g : *table) view.groups[g.id] = std::move(g);
  // An app's subvolume is listed by a path that ends in its identifier,
  // below no hidden directory (snapshots and move staging live in those).
  // A name found twice is left out: its id is then read on its own.
  std::set<std::string> twice;
  for (const auto& e : *subvolumes) {
    bool hidden = e.path.starts_with('.') || e.path.find("/.") != std::string::npos;
    if (hidden) continue;
    size_t slash = e.path.rfind('/');
    std::string name = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
    if (!view.subvolume_ids.emplace(name, e.id).second) twice.insert(name);
  }
  for (const auto& name : twice) view.subvolume_ids.erase(name);
  return view;
}

vennic::Status Machine::ensureBudget(const store::App& app) { return ensureBudget(app, nullptr); }

vennic::Status Machine::ensureBudget(const store::App& app, const QuotaView* view,
                                     const unixuser::PassView* accounts) {
  int64_t uid = -1;
  if (accounts != nullptr) {
    VN_ASSIGN_OR_RETURN(unixuser::IDs ids, accounts->LookupIDs(app.name));
    uid = ids.uid;
  } else {
    VN_ASSIGN_OR_RETURN(workspace::IDs ids, LookupIDs(app.name));
    uid = ids.UID;
  }
  const std::string group = BudgetGroup(uid);
  const btrfs::Qgroup* known = nullptr;
  if (view != nullptr) {
    if (auto it = view->groups.find(group); it != view->groups.end()) known = &it->second;
  }
  if (known == nullptr) {
    (void)services_.Btrfs->QgroupCreate(config_->apps_dir, group);  // usually there already
  }
  const std::string subvolume = config_->apps_dir + "/" + app.id;
  vennic::Status assigned = Ok();
  const std::string* sid = nullptr;
  if (view != nullptr) {
    if (auto it = view->subvolume_ids.find(app.id); it != view->subvolume_ids.end()) sid = &it->second;
  }
  if (sid != nullptr) {
    auto member = view->groups.find("0/" + *sid);
    bool in = known != nullptr && member != view->groups.end() &&
              std::find(member->second.parents.begin(), member->second.parents.end(), group) !=
                  member->second.parents.end();
    if (!in) assigned = services_.Btrfs->QgroupAssign(config_->apps_dir, "0/" + *sid, group);
  } else {
    assigned = assignToGroup(subvolume, group);
  }
  if (!assigned.ok()) {
    return Wrapf(assigned.error(), "cannot assign the app subvolume to the disk budget of {}", app.name);
  }
  const int64_t limit = DiskLimit(app.name);
  VN_ASSIGN_OR_RETURN(int64_t bytes, api::DiskBytes(DiskBudgetMB(limit)));
  if (known != nullptr && known->max_exclusive == bytes) return Ok();
  if (auto st = capBudget(group, limit); !st.ok()) {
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
  applyDiskBudget(name, mb);
}

void Machine::applyDiskBudget(const std::string& name, int64_t mb, const QuotaView* view,
                              const unixuser::PassView* accounts) {
  auto app = store_->App(name);
  if (!app.ok()) {
    log::Warn("Cannot load app to set disk budget", {{"app", name}, {"error", app.error()}});
    return;
  }
  if (auto st = ensureBudget(*app, view, accounts); !st.ok()) {
    log::Warn("Cannot set disk budget limit",
              {{"app", name}, {"limit_mb", mb}, {"error", st.error()}});
  }
}

void Machine::destroyBudgetGently(int64_t uid) {
  destroyBudgetGently(uid, budgetClaims(BudgetGroup(uid)));
}

void Machine::destroyBudgetGently(int64_t uid, uint64_t claims_before) {
  const BudgetTiming timing = budgetTiming();
  const std::string group = BudgetGroup(uid);
  const auto deadline = std::chrono::steady_clock::now() + timing.destroy_limit;
  for (;;) {
    vennic::Status st = Ok();
    {
      MutexLock lock(budget_mu_);
      // A provisioning or receive of the same uid has taken the group over.
      auto claims = budget_claims_.find(group);
      if (budget_holds_.contains(group) ||
          (claims != budget_claims_.end() && claims->second != claims_before)) {
        log::Debug("Leaving a budget qgroup that a new app has claimed", {{"uid", uid}});
        return;
      }
      st = services_.Btrfs->QgroupTryDestroy(config_->apps_dir, group);
    }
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

Result<int64_t> Machine::TEST_MeasureDiskKB(const std::string& name) {
  VN_ASSIGN_OR_RETURN(workspace::IDs ids, LookupIDs(name));
  return services_.Btrfs->ExclusiveUsageKB(config_->apps_dir, BudgetGroup(ids.UID));
}

vennic::Status Machine::RefreshDiskUsage() {
  VN_ASSIGN_OR_RETURN(std::vector<store::App> apps, store_->Apps());
  // One qgroup listing and one read of the accounts for the pass: each
  // listing holds every group, so one per app made the pass grow with the
  // square of the apps. Without the listing each app is measured alone.
  std::optional<std::map<std::string, int64_t>> usage_kb;
  if (auto table = services_.Btrfs->QgroupTable(config_->apps_dir); table.ok()) {
    usage_kb.emplace();
    for (const auto& g : *table) (*usage_kb)[g.id] = g.exclusive / 1024;
  } else {
    log::Debug("Cannot read the qgroup table; measuring apps one by one", {{"error", table.error()}});
  }
  const unixuser::PassView accounts(*services_.User);
  for (const auto& a : apps) {
    if (life_.Done()) break;  // the daemon is stopping
    std::error_code ec;
    const std::string subvolume = config_->apps_dir + "/" + IDOrName(a);
    if (!std::filesystem::exists(subvolume, ec)) continue;
    auto measure = [&]() -> Result<int64_t> {
      VN_ASSIGN_OR_RETURN(unixuser::IDs ids, accounts.LookupIDs(a.name));
      const std::string group = BudgetGroup(ids.uid);
      if (!usage_kb) return services_.Btrfs->ExclusiveUsageKB(config_->apps_dir, group);
      // A group the listing lacks reads 0, as a measurement of it does.
      auto it = usage_kb->find(group);
      return it == usage_kb->end() ? 0 : it->second;
    };
    auto kb = measure();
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
  // An app owns the budget of its account and, until the account is made
  // (a chat before its first use), the one its record gives.
  std::set<std::string> wanted;
  const unixuser::PassView accounts(*services_.User);
  for (const auto& a : *apps) {
    if (auto app_ids = accounts.LookupIDs(a.name); app_ids.ok()) wanted.insert(BudgetGroup(app_ids->uid));
    if (a.uid > 0) wanted.insert(BudgetGroup(a.uid));
    if (a.kind != "chat" && a.port > 0) wanted.insert(BudgetGroup(workspace::UIDFor(a.port)));
  }
  int destroyed = 0;
  // Held across the destroys so that no claim is taken meanwhile.
  MutexLock lock(budget_mu_);
  std::map<std::string, uint64_t> unowned;
  for (const auto& g : *groups) {
    bool stale = false;
    if (g.starts_with("0/")) {
      stale = live.count(g.substr(2)) == 0;
    } else if (g.starts_with("1/") && !wanted.contains(g) && !budget_holds_.contains(g)) {
      // A budget goes only when the last sweep found it unowned too and no
      // operation has claimed it since: one in the making (a receive, a
      // provisioning) is not yet any app's.
      auto claims = budget_claims_.find(g);
      const uint64_t now_claims = claims == budget_claims_.end() ? 0 : claims->second;
      auto last = unowned_budgets_.find(g);
      stale = last != unowned_budgets_.end() && last->second == now_claims;
      if (!stale) unowned[g] = now_claims;
    }
    if (!stale) continue;
    if (services_.Btrfs->QgroupTryDestroy(dir, g).ok()) {
      ++destroyed;
    } else if (g.starts_with("1/")) {
      unowned[g] = unowned_budgets_[g];  // tried again next time
    }
  }
  unowned_budgets_ = std::move(unowned);
  if (destroyed > 0) log::Info("Destroyed stale qgroups", {{"count", destroyed}});
}

int Machine::SweepExportSnapshots() {
  const std::string& dir = config_->apps_dir;
  auto names = workspace::ReadDirNames(dir);
  if (!names.ok()) return 0;
  // A snapshot keeps its source's times (ctime included), so the age is the
  // node's own: when this process made the export, or for one left by an
  // earlier run, when this process first saw it.
  const auto now = budgetNow();
  std::vector<std::string> old;
  {
    MutexLock lock(exports_mu_);
    std::map<std::string, std::chrono::steady_clock::time_point> seen;
    for (const auto& name : *names) {
      if (!name.starts_with(kExportPrefix)) continue;
      const std::string path = dir + "/" + name;
      auto it = exports_seen_.find(path);
      const auto since = it != exports_seen_.end() ? it->second : now;
      seen[path] = since;
      if (now - since >= kExportMaxAge) old.push_back(path);
    }
    exports_seen_ = std::move(seen);  // records of exports that are gone are dropped
  }
  int deleted = 0;
  for (const auto& path : old) {
    if (!services_.Btrfs->DeleteSubvolume(path).ok()) continue;
    ++deleted;
    forgetExport(path);
  }
  return deleted;
}

void Machine::noteExport(const std::string& path) {
  const auto now = budgetNow();
  MutexLock lock(exports_mu_);
  exports_seen_[path] = now;
}

void Machine::forgetExport(const std::string& path) {
  MutexLock lock(exports_mu_);
  exports_seen_.erase(path);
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
