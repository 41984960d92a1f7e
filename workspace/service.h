// The workspace service: the workspace image, the base subvolumes exported
// from it, received bases, and the app subvolumes made from them.
//
// Layout under the apps directory:
//   .bases/<short tag>        read-only base of one image tag, stamped with
//                             its own UUID as its received UUID
//   .bases/<short tag>.tmp    a base being exported (never used as a base)
//   .recvbases/<uuid>/<subvol> a base received from another node
//   <app id>                  an app's writable subvolume
// and under the data directory "workspace/Containerfile", the recipe as last
// built.
//
// Thread safety: one Service is shared by all tasks. The build lock
// serialises image builds and base exports; LockBase gives callers one lock
// per base key. Pruning and stamping take no lock (the daemon runs them once
// at start, after the current base is ensured). The adapters and the store
// handed to New must outlive the service.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/handoff_lock.h"
#include "base/mutex.h"
#include "store/app.h"
#include "workspace/container.h"
#include "workspace/names.h"
#include "workspace/recipe.h"

namespace vennic::store {
class Store;
}
namespace vennic::btrfs {
class Interface;
}
namespace vennic::podman {
class Interface;
}
namespace vennic::run {
class Runner;
}

namespace vennic::workspace {

// When the app subvolume at live is missing and a rollback set the previous
// one aside (live + ".rollback-old"), moves it back. Gives whether it did.
Result<bool> RestoreSetAside(btrfs::Interface& btrfs, const std::string& live,
                             const std::string& app);

class Service {
 public:
  // Builds the service; it cannot fail and touches nothing on disk.
  static std::unique_ptr<Service> New(podman::Interface* container, store::Store* store,
                                      btrfs::Interface* btrfs, run::Runner* runner,
                                      std::string data_dir, std::string apps_dir);

  // Builds the image of the built-in recipe unless the engine has it.
  Status EnsureImage();
  // Makes the base of tag unless it exists; an existing base is restamped.
  Status EnsureBase(const std::string& tag);

  std::string BasesDir() const;
  std::string BasePath(std::string_view tag) const;
  std::string RecvBasesDir() const;
  std::string RecvBaseDir(std::string_view uuid) const;

  // Creates the received-base directory of uuid and removes torn receives
  // (subvolumes without a received UUID) from it; gives the directory.
  Result<std::string> PrepareRecvBaseDir(const std::string& uuid);

  // Takes the lock of one base key; call the returned function (from any
  // thread) to release it.
  std::function<void()> LockBase(const std::string& key);

  // The base with key: a received base (by its received UUID) first, then a
  // local base (by its own UUID). Gives the path and whether it was found.
  std::pair<std::string, bool> BaseByKey(const std::string& key);
  bool HasBase(const std::string& key);

  // Force-removes the export container name (an export container of this
  // apps directory, IsExportContainerOf) that an export killed before its
  // end left, unless an image build or base export runs now (it may be
  // that export's). True when it was removed.
  bool RemoveLeftExport(const std::string& name);

  // Stamps every local base; failures are only logged.
  void StampBases();
  // Remove the workspace images and bases that neither the current recipe
  // nor any app row pins; failures are only logged.
  void PruneOldImages();
  void PruneOldBases();

  std::string AppSubvolumePath(std::string_view id) const;
  // Makes the app's subvolume as a writable snapshot of the base of its
  // image tag, in quota group (none when empty), unless something is there.
  // A previous subvolume that an interrupted rollback left at the side name
  // is put back instead.
  Status EnsureAppSubvolume(const store::App& app, const std::string& quota_group);
  // Makes the app's subvolume as a writable snapshot of seed, unless
  // something is there.
  Status ForkAppSubvolume(const std::string& seed, std::string_view id,
                          const std::string& quota_group);

  const std::string& DataDir() const { return data_dir_; }
  const std::string& AppsDir() const { return apps_dir_; }

 private:
  Service(podman::Interface* container, store::Store* store, btrfs::Interface* btrfs,
          run::Runner* runner, std::string data_dir, std::string apps_dir);

  void stampBase(const std::string& path);
  Status exportBase(const std::string& tag, const std::string& base);
  Status writeMtab(const std::string& root);

  podman::Interface* container_;
  store::Store* store_;
  btrfs::Interface* btrfs_;
  run::Runner* runner_;  // kept for the machine; unused here
  const std::string data_dir_;
  const std::string apps_dir_;

  Mutex build_mu_;  // one image build or base export at a time

  Mutex base_locks_mu_;
  std::map<std::string, std::unique_ptr<HandoffLock>> base_locks_ GUARDED_BY(base_locks_mu_);
};

}  // namespace vennic::workspace
