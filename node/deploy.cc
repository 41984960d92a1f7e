// Deploy, power and restart of an app: its container is made from the
// recipe, recreated when the recipe's hash differs from the container's
// configuration label, and run by the app's systemd unit.
#include <endian.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "base/confined.h"
#include "base/defer.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "node/machine.h"
#include "node/move.h"
#include "node/version.h"
#include "store/store.h"
#include "system/users/users.h"
#include "workspace/fsutil.h"

namespace vennic::node {

namespace {

constexpr const char* kLabelFormat = R"({{index .Config.Labels "vennic.config"}})";

constexpr const char* kReady = "workspace ready";
constexpr const char* kStarted = "workspace started";
constexpr const char* kUpToDate = "up to date";
constexpr const char* kReloaded = "reloaded (agent restarted the run command)";
constexpr const char* kDeployed = "deployed (container created and started)";

std::optional<app::Config> ConfigOrNone(Result<app::Config> cfg) {
  if (!cfg.ok()) return std::nullopt;
  return std::move(cfg).value();
}

// mkdir -p with mode 0755 for every directory it makes.
Status MakeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return Error::Sys("mkdir " + part, errno);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error::Sys("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("mkdir {}: not a directory", dir);
  return Ok();
}

// Whether the mount that holds path ignores set-id bits and device nodes.
Result<bool> IgnoresSetIDAndDevices(const std::string& path) {
  struct statvfs vs {};
  if (::statvfs(path.c_str(), &vs) != 0) return Error::Sys("statvfs " + path, errno);
  return (vs.f_flag & (ST_NOSUID | ST_NODEV)) == (ST_NOSUID | ST_NODEV);
}

Status RequireNoSetIDAndDevices(const std::string& path) {
  VN_ASSIGN_OR_RETURN(bool ignored, IgnoresSetIDAndDevices(path));
  if (!ignored) return Errorf("{} still lets set-id files and device nodes take effect", path);
  return Ok();
}

// Files in an app's subvolume are its tenant's, who is root in the
// container: on disk they may be set-id root or device nodes, and its
// directories may be open to everyone. So apps-dir ignores set-id bits and
// devices (bound over itself where the operator's mount does not), only root
// and the app accounts (whose logins need their homes) may pass it, and the
// snapshots and move staging beneath it are root's alone. An app's own
// subvolume is its container's root directory and keeps its modes.
Status SecureAppsDir(run::Runner& runner, const std::string& apps) {
  VN_ASSIGN_OR_RETURN(bool ignored, IgnoresSetIDAndDevices(apps));
  if (!ignored) {
    if (auto out = runner.Run({"mount", "--bind", "-o", "nosuid,nodev", apps, apps}); !out.ok()) {
      return Error::Wrap(out.status.error(),
                         "cannot bind the apps directory over itself without set-id and devices");
    }
    VN_TRY(RequireNoSetIDAndDevices(apps));
  }
  auto group = users::LookupGroup(unixuser::kAppsGroup);
  if (!group) {
    log::Warn("The apps group is missing; only root may pass the apps directory",
              {{"group", unixuser::kAppsGroup}, {"path", apps}});
  }
  if (::chown(apps.c_str(), 0, group ? static_cast<gid_t>(group->gid) : 0) != 0) {
    return Error::Sys("chown " + apps, errno);
  }
  if (::chmod(apps.c_str(), group ? 0710 : 0700) != 0) return Error::Sys("chmod " + apps, errno);
  for (std::string_view sub : {std::string_view(".snapshots"), kMovesDir}) {
    const std::string path = workspace::JoinPath(apps, sub);
    if (::chmod(path.c_str(), 0700) != 0 && errno != ENOENT) return Error::Sys("chmod " + path, errno);
  }
  return Ok();
}

// The kernel's binary form of a POSIX access ACL (uapi posix_acl_xattr.h):
// a little-endian version, then entries sorted by tag and id.
constexpr uint32_t kACLVersion = 2;
constexpr uint16_t kACLUserObj = 0x01, kACLUser = 0x02, kACLGroupObj = 0x04, kACLGroup = 0x08,
                   kACLMask = 0x10, kACLOther = 0x20;
constexpr uint32_t kACLNoID = static_cast<uint32_t>(-1);

void PutACLEntry(std::string& out, uint16_t tag, uint16_t perm, uint32_t id) {
  const uint16_t t = htole16(tag), p = htole16(perm);
  const uint32_t i = htole32(id);
  out.append(reinterpret_cast<const char*>(&t), sizeof t);
  out.append(reinterpret_cast<const char*>(&p), sizeof p);
  out.append(reinterpret_cast<const char*>(&i), sizeof i);
}

// The owning group's permissions an access ACL already on fd holds (its
// mode's group bits are the mask then), else none.
std::optional<uint16_t> ACLGroupObj(int fd) {
  ssize_t size = ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
  if (size < 4) return std::nullopt;
  std::string buf(static_cast<size_t>(size), '\0');
  ssize_t n = ::fgetxattr(fd, "system.posix_acl_access", buf.data(), buf.size());
  if (n < 4) return std::nullopt;
  for (ssize_t at = 4; at + 8 <= n; at += 8) {
    uint16_t tag, perm;
    std::memcpy(&tag, buf.data() + at, sizeof tag);
    std::memcpy(&perm, buf.data() + at + 2, sizeof perm);
    if (le16toh(tag) == kACLGroupObj) return le16toh(perm);
  }
  return std::nullopt;
}

// Writes the access ACL of the directory fd (at path) in one call: its
// owner's and others' permissions from its mode, the owning group's as they
// stand, search (--x) for each of users, nothing for each of shut_groups,
// and mask (by default the mode's group bits, which it then keeps). The sets
// keep the ids ascending, as the kernel wants them.
Status PutAccessACL(int fd, const std::string& path, const std::set<uint32_t>& users,
                    const std::set<uint32_t>& shut_groups, std::optional<uint16_t> mask = std::nullopt) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::Sys("stat " + path, errno);
  const uint16_t group_obj = ACLGroupObj(fd).value_or((st.st_mode >> 3) & 7);
  std::string acl;
  const uint32_t version = htole32(kACLVersion);
  acl.append(reinterpret_cast<const char*>(&version), sizeof version);
  PutACLEntry(acl, kACLUserObj, (st.st_mode >> 6) & 7, kACLNoID);
  for (uint32_t uid : users) PutACLEntry(acl, kACLUser, 1, uid);
  PutACLEntry(acl, kACLGroupObj, group_obj, kACLNoID);
  for (uint32_t gid : shut_groups) PutACLEntry(acl, kACLGroup, 0, gid);
  PutACLEntry(acl, kACLMask, mask.value_or((st.st_mode >> 3) & 7) | (users.empty() ? 0 : 1), kACLNoID);
  PutACLEntry(acl, kACLOther, st.st_mode & 7, kACLNoID);
  if (::fsetxattr(fd, "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    const int err = errno;
    // btrfs holds one extended attribute in one tree leaf (about 16 KiB,
    // some 2,000 entries); the kernel caps one at 64 KiB.
    if (err == ENOSPC || err == E2BIG) {
      return Error::Sys(fmt::format("the access list of {} cannot hold {} entries ({} bytes): the file "
                                    "system caps one extended attribute",
                                    path, users.size() + shut_groups.size() + 4, acl.size()),
                        err);
    }
    return Error::Sys("cannot set the access list of " + path, err);
  }
  return Ok();
}

// An app subvolume's root is its container's "/" and owned by uid 0 on disk,
// so its modes stay; yet every app account is in the apps group that passes
// apps-dir. Its access ACL lets the app's own account (uid, when known)
// through to its home and refuses every other member of the apps group: a
// named user entry decides first, then a matching group entry. The tenant
// may have swapped its subvolume for a link: the root is opened beneath
// apps-dir without following one.
Status GuardAppRoot(const std::string& apps, const std::string& name, int64_t uid, gid_t apps_gid) {
  VN_ASSIGN_OR_RETURN(ConfinedDir dir, ConfinedDir::Open(apps));
  VN_ASSIGN_OR_RETURN(ConfinedDir root, dir.OpenDir(name, false));
  std::set<uint32_t> users;
  if (uid >= 0) users.insert(static_cast<uint32_t>(uid));
  return PutAccessACL(root.fd(), root.path(), users, {static_cast<uint32_t>(apps_gid)}, 5);
}

// The container engine opens an app's root (apps-dir/<id>) as the app's
// uid from inside the container's user namespace, without supplementary
// groups: the apps group does not let it pass apps-dir. So apps-dir names
// the uid of every app with a subvolume, search only; its mode's bits stay.
Status GuardAppsDir(const std::string& apps, const std::set<uint32_t>& uids) {
  VN_ASSIGN_OR_RETURN(ConfinedDir dir, ConfinedDir::Open(apps));
  return PutAccessACL(dir.fd(), apps, uids, {});
}

// podman makes /etc/mtab, when a root lacks it, through the id-mapped
// mount and fails there ("creating /etc/mtab symlink: value too large for
// defined data type"), so an app whose tenant deleted it could no longer
// start. It is made first, as podman would make it. The root is the
// tenant's: it is made beneath the subvolume, and a link in place of the
// root or of etc is refused, not followed.
Status RestoreMtab(const std::string& apps, const std::string& id) {
  auto restored = [&]() -> Status {
    VN_ASSIGN_OR_RETURN(ConfinedDir dir, ConfinedDir::Open(apps));
    VN_ASSIGN_OR_RETURN(ConfinedDir root, dir.OpenDir(id, false));
    if (auto st = root.Lstat("etc"); !st.ok()) {
      if (st.error().Errno() != ENOENT) return st.error();
      VN_TRY(root.Mkdir("etc", 0755));
    }
    VN_ASSIGN_OR_RETURN(ConfinedDir etc, root.OpenDir("etc", false));
    if (::symlinkat("/proc/mounts", etc.fd(), "mtab") != 0 && errno != EEXIST) {
      return Error::Sys("symlink " + etc.path() + "/mtab", errno);
    }
    return Ok();
  }();
  if (!restored.ok()) return Error::Wrap(restored.error(), "cannot restore /etc/mtab in the app's root, which podman needs");
  return Ok();
}

}  // namespace

vennic::Status Machine::guardAppRoot(const std::string& id, int64_t uid, std::string_view suffix) {
  if (!isAppID(id)) return Errorf("{} is not an app identifier", Quote(id));
  // Without the apps group no app account passes apps-dir at all.
  auto group = users::LookupGroup(unixuser::kAppsGroup);
  if (!group) return Ok();
  return GuardAppRoot(config_->apps_dir, id + std::string(suffix), uid, static_cast<gid_t>(group->gid));
}

// Every app subvolume present, each with its account's uid where it has one:
// a node set up before the subvolumes had their lists, or one whose list a
// tenant removed, is mended at start. It runs before the raw view is bound,
// so no root shows there before its list is right; the accounts' homes
// already name the view, and a root whose account went unmatched would shut
// that account out of its own home.
void Machine::guardAppRoots(const std::string& raw_view) {
  auto group = users::LookupGroup(unixuser::kAppsGroup);
  std::map<std::string, int64_t> uids;
  const unixuser::PassView view(*services_.User);  // one read for thousands of accounts
  if (auto accounts = view.List(); accounts.ok()) {
    for (const auto& a : *accounts) {
      const std::string id = idFromPoolHome(a.home, raw_view);
      if (id.empty()) continue;
      if (auto ids = view.LookupIDs(a.name); ids.ok() && ids->uid >= kFirstAppUID) uids[id] = ids->uid;
    }
  }
  auto names = workspace::ReadDirNames(config_->apps_dir);
  if (!names.ok()) return;
  if (group) {
    for (const auto& id : *names) {
      if (!isAppID(id)) continue;
      auto uid = uids.find(id);
      if (auto st = GuardAppRoot(config_->apps_dir, id, uid == uids.end() ? -1 : uid->second,
                                 static_cast<gid_t>(group->gid));
          !st.ok()) {
        log::Warn("Cannot close an app subvolume to other apps", {{"app", id}, {"error", st.error()}});
      }
    }
  }
  if (auto st = guardAppsDir(*names, uids, std::nullopt); !st.ok()) {
    log::Warn("Cannot let the apps' containers pass the apps directory", {{"error", st.error()}});
  }
}

// The uid each app's container root maps to is its account's: the one
// found for its subvolume where given, else the store's record of it.
vennic::Status Machine::guardAppsDir(const std::vector<std::string>& names,
                                     const std::map<std::string, int64_t>& account_uids,
                                     std::optional<int64_t> creating) {
  VN_ASSIGN_OR_RETURN(std::vector<store::App> apps, store_->Apps());
  const std::set<std::string> present(names.begin(), names.end());
  std::set<uint32_t> uids;
  auto add = [&](int64_t uid) {
    if (uid >= kFirstAppUID && uid <= UINT32_MAX) uids.insert(static_cast<uint32_t>(uid));
  };
  for (const auto& app : apps) {
    const std::string sub = IDOrName(app);
    if (!present.contains(sub)) continue;
    auto known = account_uids.find(sub);
    add(known == account_uids.end() ? app.uid : known->second);
  }
  if (creating) add(*creating);
  return GuardAppsDir(config_->apps_dir, uids);
}

Machine::Recipe Machine::containerRecipe(const store::App& app,
                                         const std::optional<app::Config>& cfg,
                                         const workspace::IDs& ids) {
  Recipe r;
  r.args = workspace::CreateArgs(cfg ? &*cfg : nullptr, app, config_->apps_dir + "/" + IDOrName(app),
                                 config_->socket_file, kAppToolPath, MemoryLimit(app.name),
                                 Version(), CPULimit(app.name), ids, config_->apps_bind_address,
                                 IPv6());
  r.hash = workspace::ConfigHash(r.args);
  return r;
}

Result<std::string> Machine::configLabel(const std::string& name) {
  VN_ASSIGN_OR_RETURN(std::string container, ContainerName(name));
  VN_ASSIGN_OR_RETURN(std::string out, services_.Container->Inspect(container, kLabelFormat));
  return std::string(TrimSpace(out));
}

Result<std::string> Machine::apply(const store::App& app, const std::optional<app::Config>& cfg,
                                   bool reload, bool recreate_known) {
  VN_ASSIGN_OR_RETURN(workspace::IDs ids, LookupIDs(app.name));
  VN_TRY(workspace_->EnsureAppSubvolume(app, BudgetGroup(app.uid)));
  if (isAppID(app.id)) VN_TRY(guardAppRoot(app.id, ids.UID));
  auto began = std::chrono::steady_clock::now();
  Recipe recipe = containerRecipe(app, cfg, ids);
  bool recreate = recreate_known;
  if (!recreate) {
    auto label = configLabel(app.name);
    recreate = !label.ok() || *label != recipe.hash;
  }
  if (recreate) {
    VN_ASSIGN_OR_RETURN(store::App current, store_->App(app.name));
    (void)services_.Systemd->Stop(workspace::UnitName(IDOrName(current)));
    (void)services_.Container->RemoveForce(workspace::ContainerName(IDOrName(current)));
    if (isAppID(app.id)) VN_TRY(RestoreMtab(config_->apps_dir, app.id));
    // Apps gone since drop out of the list; this one is in it.
    VN_ASSIGN_OR_RETURN(std::vector<std::string> names, workspace::ReadDirNames(config_->apps_dir));
    if (auto st = guardAppsDir(names, {}, ids.UID); !st.ok()) {
      return Error::Wrap(st.error(), "cannot let the app's container pass the apps directory");
    }
    if (auto st = services_.Container->Create(workspace::WithConfigLabel(recipe.args, recipe.hash));
        !st.ok()) {
      return Error::Wrap(st.error(), "cannot create container");
    }
    auto took = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    log::Info("Container recreated", {{"app", app.name}, {"took", Duration(took)}});
  }
  VN_ASSIGN_OR_RETURN(const bool active, isActive(app.name));
  if (!recreate && active) {
    if (!reload || !cfg) return std::string(kUpToDate);
    VN_TRY(services_.Container->Kill(workspace::ContainerName(IDOrName(app)), "HUP"));
    return std::string(kReloaded);
  }
  if (recreate && active) {
    VN_TRY(services_.Systemd->Restart(workspace::UnitName(IDOrName(app))));
  } else {
    VN_TRY(startOrEnableUnit(app));
  }
  return std::string(kDeployed);
}

vennic::Status Machine::startOrEnableUnit(const store::App& app) {
  // A chat workspace's unit is never enabled, so it does not come back at boot.
  const std::string unit = workspace::UnitName(IDOrName(app));
  if (app.kind == "chat") return services_.Systemd->Start(unit);
  return services_.Systemd->EnableNow(unit);
}

Result<bool> Machine::isActive(const std::string& name) {
  VN_ASSIGN_OR_RETURN(std::string unit, UnitName(name));
  run::Output out = services_.Systemd->IsActive(Duration::zero(), {unit});
  return out.ok() && TrimSpace(out.out) == "active";
}

Result<std::string> Machine::deploy(const std::string& name, bool pre_snapshot) {
  // The state cache hears that the app's runtime may have changed, on every
  // way out.
  Defer notice([&] { stateChanged(name); });
  VN_ASSIGN_OR_RETURN(store::App app, store_->App(name));
  auto cfg = LoadAppConfig(name);
  if (!cfg.ok()) return Error::Detail(api::ErrInvalidRequest, cfg.error().message());
  if (pre_snapshot) snapshots_->PreDeploySnapshot(name);
  return apply(app, *cfg, true);
}

Result<std::string> Machine::upTakingAppLock(const std::string& name, bool pre_snapshot) {
  HeldAppLock lock(*this, name);
  auto result = deploy(name, pre_snapshot);
  if (result.ok() && result->starts_with("deployed")) {
    // The wait only gives the app time to open its port; its outcome is not
    // part of the answer.
    if (auto app = store_->App(name); app.ok()) (void)waitForApp(app->port);
  }
  return result;
}

Result<std::string> Machine::Up(const std::string& name) { return upTakingAppLock(name, true); }

Result<std::string> Machine::PowerOn(const std::string& name) {
  Defer notice([&] { stateChanged(name); });
  // Looked up before the mark changes, so control never hears that an app
  // it does not have here was powered on.
  VN_TRY(store_->App(name));
  VN_TRY(store_->SetAppPoweredOff(name, false));
  notifyPower(name, false);
  VN_ASSIGN_OR_RETURN(store::App app, store_->App(name));
  std::optional<app::Config> cfg = ConfigOrNone(LoadAppConfig(name));
  if (!configLabel(name).ok()) return apply(app, cfg, false, true);
  // The container stays as it is, whatever its label says.
  VN_ASSIGN_OR_RETURN(const bool active, isActive(name));
  if (active) return std::string(kReady);
  VN_TRY(startOrEnableUnit(app));
  return std::string(kStarted);
}

Result<std::string> Machine::Ensure(const std::string& name) {
  VN_ASSIGN_OR_RETURN(store::App app, store_->App(name));
  if (app.powered_off) return api::ErrPoweredOff;
  return PowerOn(name);
}

vennic::Status Machine::Down(const std::string& name) {
  Defer notice([&] { stateChanged(name); });
  VN_ASSIGN_OR_RETURN(store::App app, store_->App(name));
  VN_TRY(store_->SetAppPoweredOff(name, true));
  notifyPower(name, true);
  return services_.Systemd->DisableNow(workspace::UnitName(IDOrName(app)));
}

vennic::Status Machine::Restart(const std::string& name) {
  HeldAppLock lock(*this, name);
  Defer notice([&] { stateChanged(name); });
  VN_ASSIGN_OR_RETURN(store::App app, store_->App(name));
  std::optional<app::Config> cfg = ConfigOrNone(LoadAppConfig(name));
  if (auto ids = LookupIDs(name); ids.ok()) {
    Recipe recipe = containerRecipe(app, cfg, *ids);
    auto label = configLabel(name);
    if (!label.ok() || *label != recipe.hash) {
      VN_TRY(apply(app, cfg, false, true));
      return Ok();
    }
  }
  return services_.Systemd->Restart(workspace::UnitName(IDOrName(app)));
}

vennic::Status Machine::applyLimitsLocked(const std::string& name) {
  // A stopped app or a missing container gets the limits when it is next
  // started or created; a reconcile never starts an app.
  VN_ASSIGN_OR_RETURN(const bool active, isActive(name));
  if (!active) return Ok();
  VN_ASSIGN_OR_RETURN(store::App app, store_->App(name));
  std::optional<app::Config> cfg = ConfigOrNone(LoadAppConfig(name));
  VN_ASSIGN_OR_RETURN(workspace::IDs ids, LookupIDs(name));
  Recipe recipe = containerRecipe(app, cfg, ids);
  auto label = configLabel(name);
  if (!label.ok() || *label == recipe.hash) return Ok();
  Defer notice([&] { stateChanged(name); });
  VN_TRY(apply(app, cfg, false, true));
  log::Info("Applied changed limits to a running app", {{"app", name}});
  return Ok();
}

vennic::Status Machine::signalAgent(const std::string& name, const std::string& signal) {
  Defer notice([&] { stateChanged(name); });
  VN_ASSIGN_OR_RETURN(store::App app, store_->App(name));
  if (app.powered_off) return api::ErrPoweredOff;
  if (!services_.Container->Kill(workspace::ContainerName(IDOrName(app)), signal).ok()) {
    return Error::Detail(api::ErrInvalidRequest, "the container is not running (power it on first)");
  }
  return Ok();
}

vennic::Status Machine::RestartApp(const std::string& name) { return signalAgent(name, "HUP"); }

vennic::Status Machine::StopApp(const std::string& name) { return signalAgent(name, "USR1"); }

vennic::Status Machine::StartApp(const std::string& name) { return signalAgent(name, "USR2"); }

Result<std::string> Machine::Status(const std::string& name) {
  VN_ASSIGN_OR_RETURN(store::App app, store_->App(name));
  run::Output out = services_.Systemd->Status(workspace::UnitName(IDOrName(app)));
  // An inactive unit fails but still prints its status.
  if (!out.text.empty()) return out.text;
  if (!out.ok()) return out.status.error();
  return std::string();
}

// The raw view is made only over a secured apps directory, and is itself
// nosuid and nodev; start-up stops unless both mounts ignore set-id bits and
// device nodes.
vennic::Status Machine::MountRawAppsView(const std::string& dir) {
  VN_TRY(SecureAppsDir(Runner(), config_->apps_dir));
  guardAppRoots(dir);
  VN_TRY(MakeDirs(dir));
  // A view left from an earlier run is taken down first.
  (void)Runner().Run({"mount", "--make-rprivate", dir});
  (void)Runner().Run({"umount", "-R", dir});
  if (auto out = Runner().Run({"mount", "--bind", "-o", "nosuid,nodev", config_->apps_dir, dir});
      !out.ok()) {
    return Wrapf(out.status.error(), "cannot bind the raw apps view at {}", dir);
  }
  if (auto out = Runner().Run({"mount", "--make-private", dir}); !out.ok()) {
    return Error::Wrap(out.status.error(), "cannot make the raw apps view private");
  }
  VN_TRY(RequireNoSetIDAndDevices(dir));
  UseRawAppsView(dir);
  return Ok();
}

vennic::Status Machine::EnsureWorkspaceBase() { return workspace_->EnsureBase(workspace::ImageTag()); }

void Machine::PruneOldWorkspaceImages() {
  workspace_->PruneOldImages();
  workspace_->PruneOldBases();
  workspace_->StampBases();
}

}  // namespace vennic::node
