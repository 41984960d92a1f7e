/*
 * Turns an image tag into an app's writable file tree in stages: build the image if it is missing,
 * export its root filesystem into a work subvolume, seal that, move it to its final path, stamp
 * it, and snapshot it for the app. EnsureAppSubvolume drives the chain through EnsureBase, which
 * calls EnsureImage when needed. Existence checks decide which stages are skipped, so a path must
 * not carry its final name before its content is complete. Bases from other nodes take a separate
 * way: PrepareRecvBaseDir readies the directory and BaseByKey finds the result.
 */
#include "workspace/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/log.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "base/strings.h"
#include "store/store.h"
#include "system/btrfs/btrfs.h"
#include "system/podman/podman.h"
#include "workspace/fsutil.h"

namespace vennic::workspace {
namespace {

constexpr auto kExportLimit = std::chrono::seconds(900);

Duration RoundToSeconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
}

// The part of a tag that names its base directory must be one plain path
// element: tags come from app records that control mirrors to the node.
bool PlainName(std::string_view name) {
  // BasePath joins the name as it is: an empty one would mean the bases directory itself, ".." its
  // parent, and a NUL would cut the path short in system calls.
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

Result<bool> RestoreSetAside(btrfs::Interface& btrfs, const std::string& live,
                             const std::string& app) {
  const std::string old = live + std::string(kRollbackOld);
  // A live subvolume wins, and the set-aside copy then stays where it is; false covers both this
  // and having nothing to restore.
  if (PathExists(live) || !PathExists(old)) return false;
  log::Warn("Restoring the app subvolume that an interrupted rollback moved aside",
            {{"app", app}, {"path", old}});
  if (auto st = btrfs.MoveSubvolume(old, live); !st.ok()) {
    return Wrapf(st.error(), "cannot restore the app subvolume from {}", old);
  }
  return true;
}

Service::Service(podman::Interface* container, store::Store* store, btrfs::Interface* btrfs,
                 run::Runner* runner, std::string data_dir, std::string apps_dir)
    : container_(container),
      store_(store),
      btrfs_(btrfs),
      runner_(runner),
      data_dir_(std::move(data_dir)),
      apps_dir_(std::move(apps_dir)) {}

std::unique_ptr<Service> Service::New(podman::Interface* container, store::Store* store,
                                      btrfs::Interface* btrfs, run::Runner* runner,
                                      std::string data_dir, std::string apps_dir) {
  return std::unique_ptr<Service>(new Service(container, store, btrfs, runner,
                                              std::move(data_dir), std::move(apps_dir)));
}

std::string Service::BasesDir() const { return JoinPath(apps_dir_, ".bases"); }
// Only the part after the last colon counts, so tags that differ just in the repository share one
// base.
std::string Service::BasePath(std::string_view tag) const {
  return JoinPath(BasesDir(), ShortTag(tag));
}
std::string Service::RecvBasesDir() const { return JoinPath(apps_dir_, ".recvbases"); }
std::string Service::RecvBaseDir(std::string_view uuid) const {
  return JoinPath(RecvBasesDir(), uuid);
}
std::string Service::AppSubvolumePath(std::string_view id) const {
  return JoinPath(apps_dir_, id);
}

Status Service::EnsureImage() {
  const std::string tag = ImageTag();
  if (container_->ImageExists(tag)) return Ok();
  MutexLock build(build_mu_);
  // Checked again under the lock: another task may have built the image while this one waited.
  if (container_->ImageExists(tag)) return Ok();
  const std::string dir = JoinPath(data_dir_, "workspace");
  VN_TRY(MkdirAll(dir, 0755));
  VN_TRY(WriteFile(JoinPath(dir, "Containerfile"), Containerfile(), 0644));
  log::Info("Building workspace image (one time, takes a minute)", {{"image", tag}});
  auto start = std::chrono::steady_clock::now();
  if (auto st = container_->Build(tag, dir); !st.ok()) {
    return Wrapf(st.error(), "cannot build workspace image");
  }
  log::Info("Workspace image ready", {{"image", tag}, {"took", RoundToSeconds(start)}});
  return Ok();
}

Status Service::EnsureBase(const std::string& tag) {
  if (tag.empty()) return Error::New("cannot ensure a base for an empty image tag");
  if (!PlainName(ShortTag(tag))) {
    return Errorf("cannot ensure a base for image tag {}: not a workspace image tag", Quote(tag));
  }
  const std::string base = BasePath(tag);
  // A base counts as finished once it has its final name, so its image is not needed any more.
  // Stamping again makes up for a stamp that failed or was cut off after the move.
  if (PathExists(base)) {
    stampBase(base);
    return Ok();
  }
  if (!container_->ImageExists(tag)) {
    // EnsureImage takes the build lock itself, hence the call before the lock below. It builds the
    // current recipe only, so the second look fails for an older tag.
    VN_TRY(EnsureImage());
    if (!container_->ImageExists(tag)) {
      return Errorf(
          "cannot create base for {}: its image is gone and only the current Containerfile can "
          "be built",
          tag);
    }
  }
  MutexLock build(build_mu_);
  if (PathExists(base)) return Ok();
  return exportBase(tag, base);
}

// Runs with the build lock held.
Status Service::exportBase(const std::string& tag, const std::string& base) {
  VN_TRY(MkdirAll(BasesDir(), 0700));
  const std::string work = base + ".tmp";
  // A work tree at this name is from an export that did not finish; the build lock rules out a
  // running one in this service.
  if (PathExists(work)) (void)btrfs_->DeleteSubvolume(work);
  log::Info("Exporting base rootfs (one time per image tag)", {{"image", tag}});
  auto start = std::chrono::steady_clock::now();

  if (auto st = btrfs_->CreateSubvolume(work); !st.ok()) {
    return Wrapf(st.error(), "cannot create base subvolume for {}", tag);
  }
  // Named, so that what an export killed before its end left is found: the
  // next export of the tag removes it here, the leftover pass otherwise.
  const std::string name = ExportContainerName(ShortTag(tag), apps_dir_);
  (void)container_->RemoveForce(name);
  // podman create does not start the container, so "true" does not run; the container only holds
  // the root filesystem for the export.
  if (auto st = container_->Create({"create", "--name", name, tag, "true"}); !st.ok()) {
    (void)btrfs_->DeleteSubvolume(work);
    return Wrapf(st.error(), "cannot create export container for {}", tag);
  }
  if (auto st = container_->ExportRootfs(kExportLimit, name, work); !st.ok()) {
    (void)container_->RemoveForce(name);
    (void)btrfs_->DeleteSubvolume(work);
    return Wrapf(st.error(), "cannot export base rootfs for {}", tag);
  }
  (void)container_->RemoveForce(name);
  // Has to come before the seal, after which the tree takes no writes.
  if (auto st = writeMtab(work); !st.ok()) {
    (void)btrfs_->DeleteSubvolume(work);
    return Wrapf(st.error(), "cannot write mtab into base rootfs for {}", tag);
  }
  if (auto st = btrfs_->SetReadOnly(work, true); !st.ok()) {
    (void)btrfs_->DeleteSubvolume(work);
    return Wrapf(st.error(), "cannot seal base rootfs for {}", tag);
  }
  // The move is the publishing step: until here a failure leaves nothing at the final path that
  // EnsureBase could take for a base.
  if (auto st = btrfs_->MoveSubvolume(work, base); !st.ok()) {
    (void)btrfs_->DeleteSubvolume(work);
    return Wrapf(st.error(), "cannot publish base rootfs for {}", tag);
  }
  stampBase(base);
  log::Info("Base rootfs ready", {{"image", tag}, {"took", RoundToSeconds(start)}});
  return Ok();
}

// Tools inside the container read /etc/mtab; images often lack it.
Status Service::writeMtab(const std::string& root) {
  const std::string etc = JoinPath(root, "etc");
  VN_TRY(MkdirAll(etc, 0755));
  const std::string link = JoinPath(etc, "mtab");
  if (PathExists(link)) return Ok();
  // Relative, so from the tree's own etc it leads to the tree's proc and not to the host's.
  constexpr const char* kTarget = "../proc/self/mounts";
  int rc;
  do {
    rc = ::symlink(kTarget, link.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::Sys(fmt::format("symlink {} {}", kTarget, link), errno);
  return Ok();
}

// Returns nothing, so a base that cannot be stamped still serves snapshots, and the next
// EnsureBase tries again.
void Service::stampBase(const std::string& path) {
  if (auto st = btrfs_->StampReceivedUUID(path); !st.ok()) {
    log::Warn(
        "Cannot stamp the base image's received uuid; an app moved back onto this node may fail "
        "to receive",
        {{"base", path}, {"error", st.error()}});
  }
}

bool Service::RemoveLeftExport(const std::string& name) {
  // The name is tested first, so a foreign name never takes the lock; when try_lock fails it is
  // not held either. Past this line it is held and must be released by hand.
  if (!IsExportContainerOf(name, apps_dir_) || !build_mu_.try_lock()) return false;
  const bool removed = container_->RemoveForce(name).ok();
  build_mu_.unlock();
  return removed;
}

void Service::StampBases() {
  auto names = ReadDirNames(BasesDir());
  if (!names.ok()) return;
  for (const auto& n : *names) {
    if (std::string_view(n).ends_with(".tmp")) continue;
    stampBase(JoinPath(BasesDir(), n));
  }
}

std::pair<std::string, bool> Service::BaseByKey(const std::string& key) {
  if (key.empty()) return {"", false};
  // Only a checked UUID becomes part of a path; another key skips to the local bases.
  if (IsBaseUUID(key)) {
    const std::string dir = RecvBaseDir(key);
    if (auto names = ReadDirNames(dir); names.ok()) {
      for (const auto& n : *names) {
        std::string p = JoinPath(dir, n);
        // A torn receive has an empty received UUID and so cannot match the key.
        auto rec = btrfs_->SubvolumeReceivedUUID(p);
        if (rec.ok() && *rec == key) return {p, true};
      }
    }
  }
  if (auto names = ReadDirNames(BasesDir()); names.ok()) {
    for (const auto& n : *names) {
      std::string p = JoinPath(BasesDir(), n);
      auto uuid = btrfs_->SubvolumeUUID(p);
      if (uuid.ok() && *uuid == key) return {p, true};
    }
  }
  return {"", false};
}

bool Service::HasBase(const std::string& key) { return BaseByKey(key).second; }

Result<std::string> Service::PrepareRecvBaseDir(const std::string& uuid) {
  if (!IsBaseUUID(uuid)) return Errorf("cannot receive a base named {}: not a uuid", Quote(uuid));
  const std::string dir = RecvBaseDir(uuid);
  VN_TRY(MkdirAll(dir, 0700));
  VN_ASSIGN_OR_RETURN(auto names, ReadDirNames(dir));
  for (const auto& n : names) {
    std::string p = JoinPath(dir, n);
    auto rec = btrfs_->SubvolumeReceivedUUID(p);
    // Only a received UUID that was read and found empty marks a torn receive; an entry that
    // cannot be queried is left alone.
    if (!rec.ok() || !rec->empty()) continue;
    log::Warn("Removing a torn received base: its receive never completed",
              {{"base", uuid}, {"path", p}});
    // Its name would be in the way of a repeated receive, so failing to delete it fails the call.
    if (auto st = btrfs_->DeleteSubvolume(p); !st.ok()) {
      return Wrapf(st.error(), "cannot remove the torn received base {}", p);
    }
  }
  return dir;
}

std::function<void()> Service::LockBase(const std::string& key) {
  HandoffLock* lock;
  {
    MutexLock g(base_locks_mu_);
    // Entries are made on first use and stay in the map, so the pointer holds after base_locks_mu_
    // is released.
    auto& slot = base_locks_[key];
    if (!slot) slot = std::make_unique<HandoffLock>();
    lock = slot.get();
  }
  // Waiting happens outside base_locks_mu_, or one busy key would hold up every other key.
  lock->Lock();
  // Holds a bare pointer into the service, so call it once and before the service is destroyed.
  return [lock] { lock->Unlock(); };
}

void Service::PruneOldImages() {
  auto images = container_->Images();
  if (!images.ok()) {
    log::Warn("Cannot list images to prune", {{"error", images.error()}});
    return;
  }
  auto pinned = store_->ImageTagsInUse();
  if (!pinned.ok()) {
    log::Warn("Cannot read pinned image tags; skipping image prune to be safe",
              {{"error", pinned.error()}});
    return;
  }
  const std::string current = ImageTag();
  std::string_view rest = *images;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string line(TrimSpace(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!std::string_view(line).starts_with(kImageRepo) || line == current ||
        pinned->count(line) > 0) {
      continue;
    }
    // Refusal is expected while something uses the image, so it is logged as information.
    if (container_->RemoveImage(line).ok()) {
      log::Info("Removed an old workspace image", {{"image", line}});
    } else {
      log::Info("Keeping an old workspace image; something still uses it", {{"image", line}});
    }
  }
}

void Service::PruneOldBases() {
  auto names = ReadDirNames(BasesDir());
  if (!names.ok()) return;
  auto pinned = store_->ImageTagsInUse();
  if (!pinned.ok()) {
    log::Warn("Cannot read pinned image tags; skipping base prune to be safe",
              {{"error", pinned.error()}});
    return;
  }
  // Directories carry short tags, so the pins are cut the same way. An unfinished
  // "ba7816bf8f01.tmp" matches none of them and is removed too, which is why no export may run
  // meanwhile.
  std::set<std::string> keep = {ShortTag(ImageTag())};
  for (const auto& t : *pinned) keep.insert(ShortTag(t));
  for (const auto& n : *names) {
    if (keep.count(n) > 0) continue;
    std::string p = JoinPath(BasesDir(), n);
    if (auto st = btrfs_->DeleteSubvolume(p); !st.ok()) {
      log::Warn("Cannot remove old base rootfs", {{"path", p}, {"error", st.error()}});
    } else {
      log::Info("Removed an old base rootfs", {{"path", p}});
    }
  }
}

Status Service::EnsureAppSubvolume(const store::App& app, const std::string& quota_group) {
  const std::string path = AppSubvolumePath(app.id);
  if (PathExists(path)) return Ok();
  // Tried before a new snapshot: once something stands at path, the set-aside data is no longer
  // restored.
  VN_ASSIGN_OR_RETURN(bool restored, RestoreSetAside(*btrfs_, path, app.name));
  if (restored) return Ok();
  VN_TRY(EnsureBase(app.image_tag));
  if (auto st = btrfs_->Snapshot(BasePath(app.image_tag), path, false, quota_group); !st.ok()) {
    return Wrapf(st.error(), "cannot snapshot app subvolume for {}", app.name);
  }
  return MkdirAll(JoinPath(path, "home/app"), 0755);
}

Status Service::ForkAppSubvolume(const std::string& seed, std::string_view id,
                                 const std::string& quota_group) {
  const std::string path = AppSubvolumePath(id);
  if (PathExists(path)) return Ok();
  struct stat st;
  // lstat does not follow a link, and testing first gives an error that names the seed.
  if (::lstat(seed.c_str(), &st) != 0) {
    return Wrapf(Error::Sys("lstat " + seed, errno),
                 "cannot fork app subvolume: seed {} does not exist", seed);
  }
  if (auto s = btrfs_->Snapshot(seed, path, false, quota_group); !s.ok()) {
    return Wrapf(s.error(), "cannot fork app subvolume");
  }
  return Ok();
}

}  // namespace vennic::workspace
