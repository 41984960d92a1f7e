// The kinds of leftover, one section each: what lists them, what makes one a
// leftover, and how it goes. The pass that runs them is in reconcile.cc.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/confined.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/strings.h"
#include "node/leftovers.h"
#include "node/move.h"
#include "store/store.h"
#include "workspace/fsutil.h"
#include "workspace/names.h"

namespace vennic::node {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kServiceSuffix = ".service";
// List and Foreign split and build container names with this prefix, while removal goes through
// workspace::ContainerName. The two spellings must agree, or a container recognised under one name
// would be removed under another.
constexpr std::string_view kContainerPrefix = "vennic-app-";

// The inspect template of the foreign-container test: the root file system
// given with --rootfs (which podman does not list among the mounts), then
// each mount's source, one a line.
constexpr const char* kMountSourcesFormat = "{{.Rootfs}}\n{{range .Mounts}}{{.Source}}\n{{end}}";

// The outer trim drops blank lines at both ends, so a final newline adds no empty element and
// blank text gives an empty vector. A blank line in the middle stays as an empty string: "a\n\nb"
// gives "a", "" and "b", and callers must cope with that. The results are copies and may outlive
// text.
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

// Takes the suffix off once at most. The result is a view into s, so what s points to must outlive
// it.
std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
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
  // The two uses of ec do not mix. A failed symlink_status only makes the entry count as no
  // directory, because the next increment sets ec afresh. A failed increment turns the iterator
  // into the end one and leaves ec set, which ends the loop and is caught by the check below it,
  // so a listing cut short is reported as an error and not passed off as complete.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    auto st = it->symlink_status(ec);
    out.push_back(Entry{it->path().filename().string(), !ec && fs::is_directory(st)});
  }
  if (ec) return Errorf("cannot read {}: {}", dir, ec.message());
  // Directory iteration has no defined order; sorting makes passes and their logs go through
  // entries the same way each time.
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

// A kind's listing, or none with its failure logged at level.
template <typename T>
std::optional<std::vector<T>> Listed(Result<std::vector<T>> listed, log::Level level, std::string_view failure) {
  // An empty vector means there was nothing to list, nullopt that the listing failed, so callers
  // can tell the two apart.
  if (listed.ok()) return std::move(*listed);
  log::Log(level, failure, {{"error", listed.error()}});
  return std::nullopt;
}

// Whether the tree at path holds nothing but directories; false at the
// first entry that is not one or cannot be read.
bool FilelessTree(const std::string& path) {
  // With O_NOFOLLOW a symbolic link at path fails to open, and with O_DIRECTORY so does a plain
  // file; both give false.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueFd root(fd);
  TreeWalk walk(root.get(), path, path);
  for (;;) {
    auto step = walk.Next();
    if (!step.ok()) return false;
    if (*step == TreeWalk::Step::kEnd) return true;
    // Leaving a directory brings no new entry to look at; it was judged when it was entered.
    if (*step == TreeWalk::Step::kLeave) continue;
    // The open itself is the type test: a file, a socket or a link cannot be opened with these
    // flags, so the first of them ends the walk with false. A tree a/b/ of empty directories gives
    // true, the same tree with one file in b gives false.
    int sub = ::openat(walk.dir(), walk.name().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0 || !walk.Descend(UniqueFd(sub)).ok()) return false;
  }
}

// ---- app units ----

// The app id of a line of the unit list; "" when the line names none.
std::string IDFromUnit(std::string_view line) {
  line = TrimSpace(line);
  std::string_view field = line.substr(0, line.find_first_of(" \t"));
  field = TrimSuffix(field, kServiceSuffix);
  if (!field.starts_with(systemd::kAppUnitPrefix)) return "";
  std::string_view id = field.substr(std::string_view(systemd::kAppUnitPrefix).size());
  // A bare prefix names no app, and a name with '@' is a systemd template or an instance of one.
  // The first field is all that counts: prefix + "blog.service", followed by a space and more
  // columns, gives "blog".
  if (id.empty() || id.find('@') != std::string_view::npos) return "";
  return std::string(id);
}

class AppUnits : public LeftoverKind<std::string> {
  std::optional<std::vector<std::string>> List(LeftoverPass& pass) override {
    std::vector<std::string> ids;
    for (const auto& line : Lines(pass.UnitList())) {
      if (std::string id = IDFromUnit(line); !id.empty()) ids.push_back(std::move(id));
    }
    return ids;
  }
  bool Recognise(LeftoverPass& pass, const std::string& id) override {
    // Confirm is asked last, so a key is put to it only for an id that is neither kept nor
    // foreign. The same order holds in the other kinds that ask Confirm while recognising.
    return !pass.Kept(id) && !pass.Foreign(id) && pass.Confirm("unit:" + id);
  }
  void Remove(LeftoverPass& pass, const std::string& id) override {
    std::string unit = workspace::UnitName(id);
    // Both calls are made whatever the first one gives, and the id is counted as removed either
    // way. The reset comes second because systemd can keep a failed unit loaded, and so in its
    // list, after the unit was stopped and disabled.
    if (auto st = pass.Host().Systemd->DisableNow(unit); !st.ok()) {
      log::Warn("Cannot disable the unit of a deleted app", {{"id", id}, {"error", st.error()}});
    }
    if (auto st = pass.Host().Systemd->ResetFailed(unit); !st.ok()) {
      log::Debug("Cannot reset the unit of a deleted app", {{"id", id}, {"error", st.error()}});
    }
    pass.removed.push_back(id);
  }
};

// ---- app containers ----

class AppContainers : public LeftoverKind<std::string> {
  std::optional<std::vector<std::string>> List(LeftoverPass& pass) override {
    const auto& names = pass.ContainerNames();
    // The names were asked for once for the whole pass; when that failed, this kind has no listing
    // rather than an empty one.
    if (!names) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& line : Lines(*names)) {
      // The length test drops a container named with the bare prefix, which would give an empty
      // id. "vennic-app-blog" loses its 11 leading characters and gives "blog".
      if (line.starts_with(kContainerPrefix) && line.size() > kContainerPrefix.size()) {
        ids.push_back(line.substr(kContainerPrefix.size()));
      }
    }
    return ids;
  }
  bool Recognise(LeftoverPass& pass, const std::string& id) override {
    return !pass.Kept(id) && !pass.Foreign(id) && pass.Confirm("container:" + id);
  }
  void Remove(LeftoverPass& pass, const std::string& id) override {
    if (auto st = pass.Host().Container->RemoveForce(workspace::ContainerName(id)); !st.ok()) {
      log::Warn("Cannot remove the container of a deleted app", {{"id", id}, {"error", st.error()}});
      // A container that could not be removed is not counted in removed.
      return;
    }
    pass.removed.push_back(id);
  }
};

// ---- base export containers: a base export killed before its end left its container ----

class ExportContainers : public LeftoverKind<std::string> {
  std::optional<std::vector<std::string>> List(LeftoverPass& pass) override {
    const auto& names = pass.ContainerNames();
    if (!names) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& line : Lines(*names)) {
      if (workspace::IsExportContainerOf(line, pass.AppsDir())) out.push_back(line);
    }
    return out;
  }
  bool Recognise(LeftoverPass& pass, const std::string& name) override {
    // The item here is the whole container name and not an app id, so there is no Kept or Foreign
    // test. That it belongs to an export of this apps-dir was settled while listing.
    return pass.Confirm("export:" + name);
  }
  void Remove(LeftoverPass& pass, const std::string& name) override {
    if (pass.Workspace().RemoveLeftExport(name)) {
      log::Info("Removed the container of a base export cut short", {{"container", name}});
    }
  }
};

// ---- app subvolumes ----

class AppSubvolumes : public LeftoverKind<Entry> {
  std::optional<std::vector<Entry>> List(LeftoverPass& pass) override {
    return Listed(ReadDir(pass.AppsDir()), log::Level::kWarn, "Cannot list app subvolumes to reconcile");
  }
  bool Recognise(LeftoverPass& pass, const Entry& e) override {
    // Names with a leading dot are not apps: .snapshots lies directly in apps-dir and has its own
    // kind below. Without this test the whole snapshot tree would be taken for the subvolume of a
    // deleted app.
    return e.dir && !e.name.starts_with('.') && !pass.Kept(e.name) && pass.Confirm("subvol:" + e.name);
  }
  void Remove(LeftoverPass& pass, const Entry& e) override {
    std::string path = pass.AppsDir() + "/" + e.name;
    // The status of the deletion decides nothing but a debug line. What was a plain directory may
    // still go by the rmdir after it, and whether the path exists at the end is what counts as
    // success.
    if (auto st = pass.Host().Btrfs->DeleteSubvolume(path); !st.ok()) {
      log::Debug("Cannot delete orphaned app subvolume; trying a plain remove",
                 {{"id", e.name}, {"path", path}, {"error", st.error()}});
    }
    ::rmdir(path.c_str());
    // Reached when the directory is still there and rmdir did not take it, for example because it
    // is not empty. Only a tree of bare directories is removed recursively; a single file anywhere
    // in it leaves the whole tree in place for someone to look at.
    if (workspace::PathExists(path) && FilelessTree(path)) (void)RemoveTree(path);
    if (workspace::PathExists(path)) {
      log::Warn("Orphaned app subvolume still present; leaving it in place", {{"id", e.name}, {"path", path}});
      return;
    }
    log::Info("Removed orphaned app subvolume", {{"id", e.name}, {"path", path}});
    pass.removed.push_back(e.name);
  }
};

// ---- app accounts ----

class AppAccounts : public LeftoverKind<unixuser::Account> {
  std::optional<std::vector<unixuser::Account>> List(LeftoverPass& pass) override {
    return Listed(pass.Accounts().List(), log::Level::kWarn, "Cannot list app accounts to reconcile");
  }
  bool Recognise(LeftoverPass& pass, const unixuser::Account& a) override {
    std::string id = pass.IDFromPoolHome(a.home);
    // An empty id means the home gives no app id, so the account is left alone. Kept is asked by
    // app id but TearingDown by account name, since teardowns are marked by name.
    return !id.empty() && !pass.Kept(id) && !pass.TearingDown(a.name) && pass.Confirm("user:" + a.name);
  }
  void Remove(LeftoverPass& pass, const unixuser::Account& a) override {
    // Processes go before the account: a running process can make the deletion fail, and one that
    // outlived it would go on under a uid that no longer has a name.
    if (auto st = pass.Host().User->KillProcesses(a.name); !st.ok()) {
      log::Debug("Cannot kill processes of an orphaned account", {{"user", a.name}, {"error", st.error()}});
    }
    if (auto st = pass.Host().User->Delete(a.name); !st.ok()) {
      log::Warn("Cannot delete the account of a deleted app", {{"user", a.name}, {"error", st.error()}});
      return;
    }
    // This adds an account name, where units, containers and subvolumes add an app id, so removed
    // can hold both.
    pass.removed.push_back(a.name);
  }
};

// ---- app groups: one in the app range that no account of its name owns is
// what an account creation cut short after groupadd left ----

class AppGroups : public LeftoverKind<users::Group> {
  std::optional<std::vector<users::Group>> List(LeftoverPass& pass) override {
    return Listed(pass.Accounts().Groups(), log::Level::kDebug, "Cannot list groups to reconcile");
  }
  bool Recognise(LeftoverPass& pass, const users::Group& g) override {
    // Each test spares a group that may be in use: gids below the app range, groups with members,
    // the shared apps group, names that no app account could have, and gids whose budget a known
    // app owns. The gid stands in for the uid when the budget is looked up. Confirm is not asked
    // here but under the budget lock in Remove.
    return g.gid >= kFirstAppUID && g.members.empty() && g.name != unixuser::kAppsGroup &&
           unixuser::ValidName(g.name) && !pass.KnownBudgets().contains(BudgetGroup(g.gid)) &&
           !pass.TearingDown(g.name) && !pass.Accounts().Exists(g.name);
  }
  void Remove(LeftoverPass& pass, const users::Group& g) override {
    // As for budgets: an account being made claims its uid's budget.
    pass.DropUnclaimed(BudgetGroup(g.gid), "group:" + g.name, [&] {
      if (auto st = pass.Host().User->DeleteGroup(g.name); !st.ok()) {
        log::Debug("Cannot delete stray app group", {{"group", g.name}, {"error", st.error()}});
      } else {
        log::Info("Removed a stray app group", {{"group", g.name}, {"gid", g.gid}});
      }
    });
  }
};

// ---- budget quota groups ----

class BudgetQgroups : public LeftoverKind<std::string> {
  std::optional<std::vector<std::string>> List(LeftoverPass& pass) override {
    return Listed(pass.Host().Btrfs->ListBudgetGroups(pass.AppsDir()), log::Level::kDebug,
                  "Cannot list budget qgroups to reconcile");
  }
  // Being recognised is not yet enough to go: whether the group is claimed, and whether it is
  // confirmed, is asked by DropUnclaimed during the removal. A group that fails there stays
  // without a log line.
  bool Recognise(LeftoverPass& pass, const std::string& g) override { return !pass.KnownBudgets().contains(g); }
  void Remove(LeftoverPass& pass, const std::string& g) override {
    // Held across the check and the destroy: a group that a receive or a
    // provisioning claims is not yet any app's, and no claim may start
    // while it goes.
    pass.DropUnclaimed(g, "budget:" + g, [&] {
      if (auto st = pass.Host().Btrfs->QgroupDestroy(pass.AppsDir(), g); !st.ok()) {
        log::Debug("Cannot destroy stray budget qgroup", {{"group", g}, {"error", st.error()}});
      } else {
        log::Info("Removed a stray budget qgroup", {{"group", g}});
      }
    });
  }
};

// ---- snapshot subvolumes, under .snapshots/<app>/ ----

// A snapshot of app, or (name empty) the app's directory itself, listed
// after its snapshots and removed only once empty.
struct SnapshotItem {
  std::string app;
  std::string name;
};

// List fills known_ and root_, and Recognise and Remove read them, so List has to run first on the
// same object.
class SnapshotSubvolumes : public LeftoverKind<SnapshotItem> {
  std::optional<std::vector<SnapshotItem>> List(LeftoverPass& pass) override {
    auto records = pass.Store().AllSnapshots();
    if (!records.ok()) {
      log::Warn("Cannot list snapshot records to reconcile; skipping snapshot GC", {{"error", records.error()}});
      // Without the records every snapshot on disk would look like an orphan, so the kind gives no
      // listing at all.
      return std::nullopt;
    }
    known_ = pass.Keep().snapshots;
    // Ids of all apps share one set, so a directory is spared when its name is any recorded
    // snapshot's id, whichever app it lies under.
    for (const auto& s : *records) known_.insert(s.id);
    root_ = pass.AppsDir() + "/.snapshots";
    std::vector<SnapshotItem> out;
    for (const auto& ad : ReadOptionalDir(root_, "Cannot list snapshot subvolumes to reconcile")) {
      if (!ad.dir) continue;
      auto snaps = ReadDir(root_ + "/" + ad.name);
      if (!snaps.ok()) {
        log::Warn("Cannot list an app's snapshot subvolumes to reconcile",
                  {{"app", ad.name}, {"error", snaps.error()}});
        // An app whose directory cannot be read adds no items, not even the one for the directory
        // itself; the other apps are still listed.
        continue;
      }
      for (const auto& s : *snaps) {
        if (s.dir) out.push_back(SnapshotItem{ad.name, s.name});
      }
      // With snapshots s1 and s2 under blog the items are {blog, s1}, {blog, s2} and {blog, ""}.
      // They must be handled in this order, or the directory would still be full when its turn
      // comes.
      out.push_back(SnapshotItem{ad.name, ""});
    }
    return out;
  }
  bool Recognise(LeftoverPass& pass, const SnapshotItem& s) override {
    // The app's directory needs no confirmation, because its removal is an rmdir, which refuses a
    // directory that holds anything.
    return s.name.empty() || (!known_.contains(s.name) && pass.Confirm("snap:" + s.app + "/" + s.name));
  }
  void Remove(LeftoverPass& pass, const SnapshotItem& s) override {
    std::string app_path = root_ + "/" + s.app;
    if (s.name.empty()) {
      ::rmdir(app_path.c_str());  // only when now empty
      return;
    }
    std::string path = app_path + "/" + s.name;
    // As for app subvolumes, the path still existing afterwards is what tells failure. Here there
    // is no recursive fallback, so a plain directory with anything in it, even empty directories,
    // stays.
    if (auto st = pass.Host().Btrfs->DeleteSubvolume(path); !st.ok()) {
      log::Debug("Cannot delete orphaned snapshot subvolume; trying a plain remove",
                 {{"app", s.app}, {"snapshot", s.name}, {"path", path}, {"error", st.error()}});
    }
    ::rmdir(path.c_str());
    if (workspace::PathExists(path)) {
      log::Warn("Orphaned snapshot subvolume still present; leaving it in place",
                {{"app", s.app}, {"snapshot", s.name}, {"path", path}});
    } else {
      log::Info("Removed orphaned snapshot subvolume", {{"app", s.app}, {"snapshot", s.name}, {"path", path}});
    }
  }

  std::set<std::string> known_;
  std::string root_;
};

// ---- retained bases ----

class RetainedBases : public LeftoverKind<Entry> {
  std::optional<std::vector<Entry>> List(LeftoverPass& pass) override {
    // A base is in use when the keep set names it or a stored app carries its uuid; the directory
    // names are compared with these. List must run before the other two methods, as it sets both
    // fields.
    known_ = pass.Keep().bases;
    for (const auto& a : pass.Apps()) {
      if (!a.base_uuid.empty()) known_.insert(a.base_uuid);
    }
    root_ = pass.Workspace().RecvBasesDir();
    return ReadOptionalDir(root_, "Cannot list retained base images to reconcile");
  }
  bool Recognise(LeftoverPass& pass, const Entry& b) override {
    return b.dir && !known_.contains(b.name) && pass.Confirm("recvbase:" + b.name);
  }
  void Remove(LeftoverPass& pass, const Entry& b) override {
    std::string path = root_ + "/" + b.name;
    // A retained base is cleared by the same routine as a receive's staging. It returns nothing,
    // so the result is read from the path.
    pass.CleanMoveStaging(path);
    if (workspace::PathExists(path)) {
      log::Warn("Unreferenced retained base still present; leaving it in place", {{"base", b.name}, {"path", path}});
    } else {
      log::Info("Removed a retained base image no app shares", {{"base", b.name}});
    }
  }

  std::set<std::string> known_;
  std::string root_;
};

// ---- move staging ----

class MoveStaging : public LeftoverKind<Entry> {
  std::optional<std::vector<Entry>> List(LeftoverPass& pass) override {
    root_ = pass.AppsDir() + "/" + std::string(kMovesDir);
    return ReadOptionalDir(root_, "Cannot list move staging to reconcile");
  }
  // A send's basis or a receive's staging is decided at its removal, under
  // the moves' lock.
  bool Recognise(LeftoverPass& pass, const Entry& e) override {
    if (!e.dir) return false;
    // A staging entry of a move skips both Kept and Confirm here. An entry with neither suffix is
    // judged like any other app leftover, its full name being the app id.
    return OfMove(e) || (!pass.Kept(ID(e)) && pass.Confirm(Key(e)));
  }
  void Remove(LeftoverPass& pass, const Entry& e) override {
    std::string path = root_ + "/" + e.name;
    const bool recv = e.name.ends_with(kRecvSuffix);
    // The lambda captures locals by reference, so it has to be run before Remove returns and must
    // not be stored.
    auto drop = [&] {
      if (recv) {
        pass.CleanMoveStaging(path);
      } else if (auto st = pass.Host().Btrfs->DeleteSubvolume(path); !st.ok()) {
        log::Debug("Cannot delete orphaned move staging subvolume", {{"path", path}, {"error", st.error()}});
      }
    };
    if (OfMove(e)) {
      // A move's staging outlives only a move cut short: one that no
      // running send or receive uses is a leftover also of an app this
      // node keeps.
      if (!pass.DropUnlessMoving(ID(e), recv, Key(e), drop)) return;
    } else {
      // Such an entry was already confirmed when it was recognised, so it goes without asking the
      // moves.
      drop();
    }
    if (workspace::PathExists(path)) {
      log::Warn("Orphaned move staging still present; leaving it in place", {{"path", path}});
    } else {
      log::Info("Removed orphaned move staging", {{"path", path}});
    }
  }

  static bool OfMove(const Entry& e) { return e.name.ends_with(kRecvSuffix) || e.name.ends_with(kLiveBasisSuffix); }
  // The receive suffix is taken off first, then the live basis one. A name with neither comes back
  // unchanged, and "blog" followed by either suffix gives "blog".
  static std::string ID(const Entry& e) { return std::string(TrimSuffix(TrimSuffix(e.name, kRecvSuffix), kLiveBasisSuffix)); }
  // Recognise and Remove take the key from here, so an entry is confirmed under the same key on
  // both ways.
  static std::string Key(const Entry& e) { return "staging:" + e.name; }

  std::string root_;
};

}  // namespace

// Makes new objects at each call, so no known_ or root_ of an earlier pass is carried over. Going
// from front to back, units and containers come before the subvolumes and accounts that they may
// be using, and accounts before groups.
std::vector<std::unique_ptr<Leftover>> LeftoverKinds() {
  std::vector<std::unique_ptr<Leftover>> kinds;
  kinds.push_back(std::make_unique<AppUnits>());
  kinds.push_back(std::make_unique<AppContainers>());
  kinds.push_back(std::make_unique<ExportContainers>());
  kinds.push_back(std::make_unique<AppSubvolumes>());
  kinds.push_back(std::make_unique<AppAccounts>());
  kinds.push_back(std::make_unique<AppGroups>());
  kinds.push_back(std::make_unique<BudgetQgroups>());
  kinds.push_back(std::make_unique<SnapshotSubvolumes>());
  kinds.push_back(std::make_unique<RetainedBases>());
  kinds.push_back(std::make_unique<MoveStaging>());
  return kinds;
}

// ---- the pass ----

LeftoverPass::LeftoverPass(Machine& m, std::optional<Machine::KeepSet> keep)
    : m_(m), keep_(std::move(keep)), accounts_(*m.services_.User) {}

// Must succeed before the kinds are run, as it fills the units, apps, keep set and known budgets
// they ask for. It gives false when units or apps cannot be listed: an app missing from the keep
// set would have its things taken for leftovers.
bool LeftoverPass::Start() {
  // Units are listed before the store is read, so an app stored between the two steps is already
  // among the apps when its unit is judged.
  units_ = m_.services_.Systemd->ListUnits(std::string(systemd::kAppUnitPrefix) + "*");
  if (!units_.ok()) {
    log::Warn("Cannot list app units to reconcile", {{"error", units_.status.error()}});
    return false;
  }
  auto apps = m_.store_->Apps();
  if (!apps.ok()) {
    log::Warn("Cannot list apps to reconcile units", {{"error", apps.error()}});
    return false;
  }
  apps_ = std::move(*apps);
  // A keep set given to the constructor is taken as it is. Without one, every app in the store is
  // kept, and the set's budgets, snapshots and bases add nothing of their own.
  if (!keep_) {
    keep_.emplace();
    for (const auto& a : apps_) keep_->ids.insert(a.id);
  }
  // A teardown under way removes its app's things itself.
  {
    // The lock covers only the copying. The pass then works from tearing_, which does not see a
    // teardown that starts later.
    MutexLock lock(m_.marks_mu_);
    for (const auto& [name, running] : m_.teardowns_) tearing_.insert(name);
  }
  // Teardowns are marked by app name but the keep set holds ids, so the stored apps translate one
  // into the other. This adds an app under teardown even when the given keep set left it out.
  for (const auto& a : apps_) {
    if (tearing_.contains(a.name)) keep_->ids.insert(a.id);
  }
  known_budgets_ = keep_->budgets;
  // Goes over all stored apps, not just the kept ones, so the budget of an app outside the keep
  // set is still known and is not dropped as a stray.
  for (const auto& a : apps_) {
    known_budgets_.insert(BudgetGroup(a.uid));
    // Provisioning makes an ordinary app's budget from its port.
    if (a.kind != "chat" && a.port > 0) known_budgets_.insert(BudgetGroup(workspace::UIDFor(a.port)));
  }
  return true;
}

const std::string& LeftoverPass::AppsDir() const { return m_.config_->apps_dir; }
Services& LeftoverPass::Host() { return m_.services_; }
workspace::Service& LeftoverPass::Workspace() { return *m_.workspace_; }
store::Store& LeftoverPass::Store() { return *m_.store_; }

const std::optional<std::string>& LeftoverPass::ContainerNames() {
  // The outer optional tells whether the names were asked for, the inner one whether an answer
  // came. A failure is remembered too, by engaging the outer one with an empty inner one, so the
  // containers are listed once a pass and the warning comes once.
  if (!container_names_) {
    auto names = m_.services_.Container->Names(true);
    if (!names.ok()) {
      log::Warn("Cannot list containers to reconcile", {{"error", names.error()}});
      container_names_.emplace(std::nullopt);
    } else {
      container_names_.emplace(std::move(*names));
    }
  }
  return *container_names_;
}

bool LeftoverPass::Foreign(const std::string& id) {
  // The entry starts as false, and the early returns below leave it so; only a full check that
  // finds nothing of ours sets it to true. Units and containers ask about the same ids, and the
  // second question is answered from the map without another inspect.
  auto [it, fresh] = foreign_ids_.try_emplace(id, false);
  if (!fresh) return it->second;
  auto out = m_.services_.Container->Inspect(std::string(kContainerPrefix) + id, kMountSourcesFormat);
  if (!out.ok()) return false;
  auto sources = Lines(*out);
  // No root file system and no mounts means there is nothing to tell whose container it is, so it
  // does not count as foreign.
  if (sources.empty()) return false;
  // The closing slash keeps a sibling from matching: with apps-dir /srv/apps, a source
  // /srv/apps/blog is ours but /srv/apps2/blog is not. One source of ours is enough to settle it.
  std::string ours = CleanPath(AppsDir()) + "/";
  for (const auto& s : sources) {
    if (s.starts_with(ours)) return false;
  }
  it->second = true;
  return true;
}

// Callers start the key with their kind, so "unit:blog" and "container:blog" are confirmed apart
// from each other.
bool LeftoverPass::Confirm(const std::string& key) { return m_.confirmOrphan(key); }

std::string LeftoverPass::IDFromPoolHome(const std::string& home) { return m_.idFromPoolHome(home); }

void LeftoverPass::DropUnclaimed(const std::string& budget, const std::string& key,
                                 const std::function<void()>& drop) {
  // The lock is held until drop returns, so drop must not call anything that takes budget_mu_
  // itself. The hold is tested first, which means a claimed budget's key is not put to
  // confirmOrphan.
  MutexLock lock(m_.budget_mu_);
  if (m_.budget_holds_.contains(budget) || !m_.confirmOrphan(key)) return;
  drop();
}

void LeftoverPass::CleanMoveStaging(const std::string& dir) { m_.cleanMoveStaging(dir); }

// On false the caller in MoveStaging stops without a word about the path, so the "still present"
// warning is kept for removals that were tried.
bool LeftoverPass::DropUnlessMoving(const std::string& id, bool receive, const std::string& key,
                                    const std::function<void()>& drop) {
  return m_.dropUnlessMoving(id, receive, key, drop);
}

}  // namespace vennic::node
