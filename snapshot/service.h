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

// What the service needs of the machine, each keyed by the app's name. The
// names and paths fail when the app's key cannot be known (its record could
// not be read): nothing is done under a name that may be another's.
class Host {
 public:
  virtual ~Host() = default;
  // The live subvolume of the app.
  virtual Result<std::string> AppSubvolume(const std::string& app) = 0;
  // The app's disk budget quota group, or empty when unknown.
  virtual std::string BudgetGroup(const std::string& app) = 0;
  virtual Result<std::string> ContainerName(const std::string& app) = 0;
  // Takes the machine's per-app lock; the result releases it.
  virtual std::function<void()> LockApp(const std::string& app) = 0;
  // Runs a shell command in the app's container; an error means it could
  // not run, otherwise the exit code.
  virtual Result<int> RunHook(const std::string& app, const std::string& command,
                              Duration limit) = 0;
  virtual Hooks SnapshotHooks(const std::string& app) = 0;
  // Where a snapshot lives; id has passed ValidSnapshotID.
  virtual Result<std::string> SnapshotPath(const std::string& app, const std::string& id) = 0;
  // Tells control that the app's snapshots changed.
  virtual void SnapshotsChanged(const std::string& app) = 0;
  virtual Result<std::string> SnapshotsRoot(const std::string& app) = 0;
  // Drops the app's cached state.
  virtual void StateChanged(const std::string& app) = 0;
  virtual Result<std::string> UnitName(const std::string& app) = 0;
  // Brings the app's container and unit up again as a deploy does, without
  // a pre-deploy snapshot and without taking the app's lock.
  virtual Status Up(const std::string& app) = 0;
  // Gives the subvolume at path, the app's live one to be, the access list
  // of the app's live subvolume: a snapshot taken before it had one lacks it.
  virtual Status GuardAppRoot(const std::string& app, const std::string& path) = 0;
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
  Result<store::Snapshot> takeSnapshot(const std::string& app, const std::string& label,
                                       bool automatic);
  Status recoverRollback(const std::string& app, const std::string& live);
  Status rollbackLocked(const std::string& app, const std::string& id);
  Status move(const std::string& from, const std::string& to);

  btrfs::Interface* btrfs_;
  systemd::Interface* systemd_;
  podman::Interface* container_;
  store::Store* store_;
  Host* host_;
};

}  // namespace vennic::snapshot
