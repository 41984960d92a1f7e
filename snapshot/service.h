// Snapshots of an app's subvolume and rollback to one of them.
//
// A snapshot is a read-only btrfs snapshot of the app's live subvolume under
// the app's snapshots root, recorded as a row in the store. A rollback swaps
// subvolumes: the chosen snapshot is staged as a writable copy at
// <live>.rollback-staged, a safety snapshot of the current state is taken,
// the live subvolume is moved aside to <live>.rollback-old and the staged
// copy takes its place. A move never lands inside an existing directory, and
// a rollback cut short between its two moves (the daemon killed, say) is
// undone by RecoverRollback, which the next rollback also runs first.
//
// The service knows nothing of the machine: everything about the app (paths,
// its lock, running hooks, bringing it up, telling control) goes through
// Host. Thread safety: the service holds no state of its own; taking,
// deleting, rolling back and recovering hold the app's lock through
// Host::LockApp for their whole run. The adapters, the store and the host
// must outlive the service.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "snapshot/id.h"
#include "store/app.h"
#include "store/snapshot.h"

namespace vennic::store {
class Store;
}
namespace vennic::btrfs {
class Interface;
}
namespace vennic::systemd {
class Interface;
}
namespace vennic::podman {
class Interface;
}

namespace vennic::snapshot {

// The hook commands of an app's "vennic.yml"; empty when unset.
struct Hooks {
  std::string pre;
  std::string post;
};

// An app as the service acts on it: its name and what derives from its
// identifier, resolved once per call.
struct App {
  std::string name;
  // The identifier its names and paths derive from: the store's, or the
  // name where the store holds none.
  std::string id;
  // The live subvolume, the root of its snapshots, its container and unit.
  std::string subvolume;
  std::string snapshots_root;
  std::string container;
  std::string unit;

  // Where a snapshot lives; snapshot_id has passed ValidSnapshotID.
  std::string SnapshotPath(const std::string& snapshot_id) const {
    return snapshots_root + "/" + snapshot_id;
  }
};

// What the service needs of the machine. The service reads the app's record
// once per call and the host resolves it; every other call takes the result.
class Host {
 public:
  virtual ~Host() = default;
  // The app's names and paths from its record, or from its name when row is
  // null (the store holds no such app, yet something of it may be left). Fails when they cannot be known:
  // nothing is done under a name that may be another's.
  virtual Result<App> Resolve(const std::string& name, const store::App* row) = 0;
  // The app's disk budget quota group, or empty when unknown.
  virtual std::string BudgetGroup(const App& app) = 0;
  // Takes the machine's per-app lock; the result releases it.
  virtual std::function<void()> LockApp(const std::string& name) = 0;
  // Runs a shell command in the app's container; an error means it could
  // not run, otherwise the exit code.
  virtual Result<int> RunHook(const App& app, const std::string& command, Duration limit) = 0;
  virtual Hooks SnapshotHooks(const App& app) = 0;
  // Tells control that the app's snapshots changed.
  virtual void SnapshotsChanged(const App& app) = 0;
  // Drops the app's cached state.
  virtual void StateChanged(const App& app) = 0;
  // Brings the app's container and unit up again as a deploy does, without
  // a pre-deploy snapshot and without taking the app's lock.
  virtual Status Up(const App& app) = 0;
  // Gives the subvolume at path, the app's live one to be, the access list
  // of the app's live subvolume: a snapshot taken before it had one lacks it.
  virtual Status GuardAppRoot(const App& app, const std::string& path) = 0;
};

// Time limit of each snapshot hook.
inline constexpr Duration kHookLimit = std::chrono::seconds(30);

class Service {
 public:
  Service(btrfs::Interface* btrfs, systemd::Interface* systemd, podman::Interface* container,
          store::Store* store, Host* host);

  // Under the app's lock.
  Result<store::Snapshot> TakeSnapshot(const std::string& app, const std::string& label,
                                       bool automatic);
  // An automatic snapshot without taking the lock (the deploy holds it); a
  // failure is only logged.
  void PreDeploySnapshot(const std::string& app);
  // Under the app's lock. A malformed id, an unknown one, or one of another
  // app gives the store's ErrSnapshotNotFound. A snapshot whose subvolume is
  // already gone loses its row.
  Status DeleteSnapshot(const std::string& app, const std::string& id);
  // Under the app's lock; see the file comment.
  Status Rollback(const std::string& app, const std::string& id);
  // Under the app's lock: when a rollback was cut short after the live
  // subvolume was moved aside, moves it back. Nothing to do is success.
  Status RecoverRollback(const std::string& app);
  Result<std::vector<store::Snapshot>> ListSnapshots(const std::string& app);
  // Deletes the app's snapshot subvolumes (those the store lists, then any
  // other under its snapshots root), its snapshots root, what a rollback left
  // beside its live subvolume, and the live subvolume; results are ignored.
  // When the app's paths cannot be known, nothing is deleted and that is
  // logged.
  void DeleteAppSubvolumes(const std::string& app);

 private:
  // The app of a call that needs its record, or of one that also finds what
  // is left of an app the store no longer holds.
  Result<App> resolveRecorded(const std::string& name);
  Result<App> resolve(const std::string& name);
  Result<store::Snapshot> takeSnapshot(const App& app, const std::string& label, bool automatic);
  Status recoverRollback(const App& app);
  Status rollbackLocked(const std::string& name, const std::string& id);
  Status move(const std::string& from, const std::string& to);

  btrfs::Interface* btrfs_;
  systemd::Interface* systemd_;
  podman::Interface* container_;
  store::Store* store_;
  Host* host_;
};

}  // namespace vennic::snapshot
