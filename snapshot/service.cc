/*
 * Takes, lists, deletes and restores btrfs snapshots of an app, keeping the subvolumes on disk in
 * step with the store's rows. TakeSnapshot, DeleteSnapshot, Rollback and RecoverRollback hold the
 * host's lock on the app for their whole run; the lower-case helpers they call take no lock. A
 * rollback stages a writable copy beside the live subvolume and swaps it in with two moves,
 * keeping the previous one aside until the swap is done, so that a failed or interrupted run can
 * put it back.
 */
#include "snapshot/service.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/confined.h"
#include "base/defer.h"
#include "base/log.h"
#include "base/quote.h"
#include "store/errors.h"
#include "store/store.h"
#include "system/btrfs/btrfs.h"
#include "system/podman/podman.h"
#include "system/systemd/systemd.h"
#include "workspace/fsutil.h"
#include "workspace/names.h"
#include "workspace/service.h"

namespace vennic::snapshot {
namespace {

using workspace::PathExists;

}  // namespace

Service::Service(btrfs::Interface* btrfs, systemd::Interface* systemd,
                 podman::Interface* container, store::Store* store, Host* host)
    : btrfs_(btrfs), systemd_(systemd), container_(container), store_(store), host_(host) {}

// Unlike resolve, fails when the store has no row for the app: taking or restoring a snapshot
// needs a recorded app.
Result<App> Service::resolveRecorded(const std::string& name) {
  VN_ASSIGN_OR_RETURN(const store::App row, store_->App(name));
  return host_->Resolve(name, &row);
}

// An app the store no longer holds keeps the names and paths of its name,
// so what is left of it is still found.
Result<App> Service::resolve(const std::string& name) {
  auto row = store_->App(name);
  if (row.ok()) return host_->Resolve(name, &*row);
  // Other read errors stop here, since an app that does have a row must not be resolved as if it
  // had none.
  if (!row.error().Is(store::ErrAppNotFound)) {
    return Wrapf(row.error(), "cannot read the record of app {}", Quote(name));
  }
  return host_->Resolve(name, nullptr);
}

Result<store::Snapshot> Service::TakeSnapshot(const std::string& name, const std::string& label,
                                              bool automatic) {
  Defer unlock(host_->LockApp(name));
  VN_ASSIGN_OR_RETURN(const App app, resolveRecorded(name));
  return takeSnapshot(app, label, automatic);
}

// A failure, even of the pre hook, is logged and not returned, so the caller cannot tell that no
// snapshot was made. Takes no lock itself, unlike TakeSnapshot.
void Service::PreDeploySnapshot(const std::string& name) {
  auto s = [&]() -> Result<store::Snapshot> {
    VN_ASSIGN_OR_RETURN(const App app, resolveRecorded(name));
    return takeSnapshot(app, "Automated snapshot before deploy", true);
  }();
  if (!s.ok()) log::Warn("Pre-deploy snapshot failed", {{"app", name}, {"error", s.error()}});
}

Result<store::Snapshot> Service::takeSnapshot(const App& app, const std::string& label,
                                              bool automatic) {
  const Hooks hooks = host_->SnapshotHooks(app);
  // The pre hook runs before anything is created, so a hook that cannot run or exits nonzero
  // leaves nothing to undo.
  if (!hooks.pre.empty()) {
    auto code = host_->RunHook(app, hooks.pre, kHookLimit);
    if (!code.ok()) return Wrapf(code.error(), "snapshot pre hook could not run");
    if (*code != 0) return Errorf("snapshot pre hook failed (exit {}); snapshot aborted", *code);
  }
  // One reading of the clock serves both the identifier and the row, so the two agree on the time.
  const Time now = Time::Now();
  store::Snapshot row{NewSnapshotID(now, automatic), app.name, label, now, automatic};
  const std::string path = app.SnapshotPath(row.id);
  VN_TRY(workspace::MkdirAll(app.snapshots_root, 0700));
  if (auto st = btrfs_->Snapshot(app.subvolume, path, true, host_->BudgetGroup(app)); !st.ok()) {
    return Wrapf(st.error(), "cannot snapshot the app subvolume");
  }
  // The row is stored after the subvolume exists, so no row is written for a snapshot that failed.
  // If storing fails, the new subvolume is removed again.
  if (auto st = store_->AddSnapshot(row); !st.ok()) {
    (void)btrfs_->DeleteSubvolume(path);
    return st.error();
  }
  if (!hooks.post.empty()) {
    auto code = host_->RunHook(app, hooks.post, kHookLimit);
    // The snapshot is already on disk and in the store, so this error does not fail the call.
    if (!code.ok()) {
      log::Warn("Snapshot post hook failed", {{"app", app.name}, {"error", code.error()}});
    }
  }
  host_->SnapshotsChanged(app);
  return row;
}

Status Service::DeleteSnapshot(const std::string& name, const std::string& id) {
  VN_TRY(CheckSnapshotID(id));
  Defer unlock(host_->LockApp(name));
  VN_ASSIGN_OR_RETURN(auto row, store_->Snapshot(id));
  // The lookup goes by identifier alone, so a snapshot of another app is answered as if it did not
  // exist.
  if (row.app_name != name) return store::ErrSnapshotNotFound;
  // A subvolume already gone (a deletion cut short after btrfs removed it)
  // leaves only the row to remove.
  VN_ASSIGN_OR_RETURN(const App app, resolve(name));
  const std::string path = app.SnapshotPath(id);
  if (auto st = btrfs_->DeleteSubvolume(path); !st.ok() && PathExists(path)) {
    return Wrapf(st.error(), "cannot delete the snapshot subvolume");
  }
  // The row goes last: a run that stops earlier keeps it, and the same deletion can be repeated.
  VN_TRY(store_->DeleteSnapshot(id));
  host_->SnapshotsChanged(app);
  return Ok();
}

Result<std::vector<store::Snapshot>> Service::ListSnapshots(const std::string& app) {
  return store_->Snapshots(app);
}

// Works from the recorded snapshots to unrecorded ones, then the rollback side names and finally
// the live subvolume. Single deletions that fail are ignored, so one stuck subvolume does not keep
// the rest.
void Service::DeleteAppSubvolumes(const std::string& name) {
  auto known = resolve(name);
  if (!known.ok()) {
    log::Warn("Cannot delete the subvolumes of an app whose paths are unknown",
              {{"app", name}, {"error", known.error()}});
    return;
  }
  const App& app = *known;
  const std::string& root = app.snapshots_root;
  if (auto rows = store_->Snapshots(name); rows.ok()) {
    for (const auto& r : *rows) {
      // The identifier becomes part of a path to delete, so a malformed one could lead outside the
      // snapshots root.
      if (!ValidSnapshotID(r.id)) {
        log::Warn("Skipping a snapshot record whose identifier is not a snapshot identifier",
                  {{"app", name}, {"id", r.id}});
        continue;
      }
      (void)btrfs_->DeleteSubvolume(app.SnapshotPath(r.id));
    }
  }
  // Snapshots without a row (one cut short before its row was stored) are
  // read-only subvolumes, which remove_all cannot empty.
  std::error_code ec;
  // Paths are gathered first so that deleting does not change the directory while it is being
  // read. Symbolic links are passed over because is_directory follows them. A missing root sets ec
  // and the loop does not run.
  std::vector<std::string> left;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind)) left.push_back(it->path().string());
  }
  for (const auto& path : left) (void)btrfs_->DeleteSubvolume(path);
  (void)RemoveTree(root);
  // What an interrupted rollback left beside the live subvolume.
  const std::string& live = app.subvolume;
  for (std::string_view side : {workspace::kRollbackStaged, workspace::kRollbackOld}) {
    const std::string path = live + std::string(side);
    if (PathExists(path)) (void)btrfs_->DeleteSubvolume(path);
  }
  (void)btrfs_->DeleteSubvolume(live);
}

// Moves a subvolume to a name that must be free: "mv" onto an existing
// directory would put the subvolume inside it instead.
Status Service::move(const std::string& from, const std::string& to) {
  if (PathExists(to)) return Errorf("{} is in the way", to);
  return btrfs_->MoveSubvolume(from, to);
}

Status Service::RecoverRollback(const std::string& name) {
  Defer unlock(host_->LockApp(name));
  VN_ASSIGN_OR_RETURN(const App app, resolve(name));
  return recoverRollback(app);
}

// A rollback cut short between moving the live subvolume aside and putting
// the restored one in place leaves no live subvolume but the previous one at
// the side name; it goes back where it was.
Status Service::recoverRollback(const App& app) {
  auto restored = workspace::RestoreSetAside(*btrfs_, app.subvolume, app.name);
  if (!restored.ok()) return restored.error();
  return Ok();
}

Status Service::Rollback(const std::string& name, const std::string& id) {
  VN_TRY(CheckSnapshotID(id));
  Defer unlock(host_->LockApp(name));
  return rollbackLocked(name, id);
}

// Expects the app's lock to be held. Staging, guarding and the safety snapshot come before the
// unit is stopped, so a failure in any of them returns without having stopped the app.
Status Service::rollbackLocked(const std::string& name, const std::string& id) {
  VN_ASSIGN_OR_RETURN(auto row, store_->Snapshot(id));
  if (row.app_name != name) return store::ErrSnapshotNotFound;
  // Every name is known before anything is touched.
  VN_ASSIGN_OR_RETURN(const App app, resolveRecorded(name));
  // Runs on every return from here on, failures included, and while Rollback still holds the lock.
  Defer changed([&] { host_->StateChanged(app); });

  const std::string& live = app.subvolume;
  const std::string chosen = app.SnapshotPath(id);
  const std::string staged = live + std::string(workspace::kRollbackStaged);
  const std::string old = live + std::string(workspace::kRollbackOld);
  // Must come before the side names are cleared: after an interrupted rollback, the set-aside
  // subvolume may be the app's only current data.
  VN_TRY(recoverRollback(app));
  (void)btrfs_->DeleteSubvolume(staged);
  // The deletion's own result is ignored, as there may have been nothing to delete; what counts is
  // that the name is free.
  if (PathExists(staged)) {
    return Wrapf(Errorf("{} is in the way", staged), "cannot stage the snapshot for rollback");
  }
  // Passing false makes the copy writable, and the chosen snapshot itself stays unchanged for
  // later rollbacks.
  if (auto st = btrfs_->Snapshot(chosen, staged, false, host_->BudgetGroup(app)); !st.ok()) {
    return Wrapf(st.error(), "cannot stage the snapshot for rollback");
  }
  if (auto st = host_->GuardAppRoot(app, staged); !st.ok()) {
    (void)btrfs_->DeleteSubvolume(staged);
    return Wrapf(st.error(), "cannot stage the snapshot for rollback");
  }
  // Calls the helper because the lock is already held. The app's snapshot hooks run here too, so a
  // failing pre hook stops the rollback.
  if (auto safety = takeSnapshot(app, "Before rolling back to snapshot " + id, true);
      !safety.ok()) {
    (void)btrfs_->DeleteSubvolume(staged);
    return Wrapf(safety.error(), "cannot take a safety snapshot before rolling back");
  }

  (void)systemd_->DisableNow(app.unit);
  (void)systemd_->ResetFailed(app.unit);
  (void)container_->RemoveForce(app.container);

  (void)btrfs_->DeleteSubvolume(old);
  // If this move fails, the staged copy is dropped and the app is started again on the subvolume
  // it had.
  if (auto st = move(live, old); !st.ok()) {
    (void)btrfs_->DeleteSubvolume(staged);
    (void)host_->Up(app);
    return Wrapf(st.error(), "cannot move the current app subvolume aside");
  }
  // Nothing stands at the live name between the two moves. If the second fails, the previous
  // subvolume is moved back before the app starts; a staged copy left behind is cleared by the
  // next rollback.
  if (auto st = move(staged, live); !st.ok()) {
    (void)move(old, live);
    (void)host_->Up(app);
    return Wrapf(st.error(), "cannot put the restored app subvolume in place");
  }
  (void)btrfs_->DeleteSubvolume(old);
  // The result of starting the app is the result of the rollback; a failed start does not undo the
  // swap.
  return host_->Up(app);
}

}  // namespace vennic::snapshot
