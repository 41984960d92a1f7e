// Names and paths of an app on the host. Each derives from the app's
// identifier, or from its name when the store has no such app.
#include "base/path.h"
#include "node/machine.h"

#include "base/mutex.h"
#include "base/quote.h"
#include "store/errors.h"
#include "store/store.h"

namespace vennic::node {

namespace {
// Upper bound in bytes on how much of an app's config file loadAppConfigIn asks ReadCapped for.
constexpr size_t kMaxAppConfig = 65536;
}  // namespace

// A record may carry no identifier; its name then stands in, so the derived paths and names never
// end in an empty part.
std::string IDOrName(const store::App& app) { return app.id.empty() ? app.name : app.id; }

// Only a missing record falls back to the name. Any other store error is passed on, because
// treating it as "not found" would derive paths from the name for an app that does have an
// identifier.
Result<std::string> Machine::AppID(const std::string& name) {
  auto app = store_->App(name);
  if (app.ok()) return IDOrName(*app);
  if (app.error().Is(store::ErrAppNotFound)) return name;
  return Wrapf(app.error(), "cannot read the record of app {}", Quote(name));
}

Result<std::string> Machine::UnitName(const std::string& name) {
  VN_ASSIGN_OR_RETURN(std::string id, AppID(name));
  return workspace::UnitName(id);
}

Result<std::string> Machine::ContainerName(const std::string& name) {
  VN_ASSIGN_OR_RETURN(std::string id, AppID(name));
  return workspace::ContainerName(id);
}

Result<std::string> Machine::AppSubvolume(const std::string& name) {
  VN_ASSIGN_OR_RETURN(std::string id, AppID(name));
  return appSubvolumeByID(id);
}

// Uses the configured directory even while a raw view is set, unlike appFilesByID, which goes
// through AppsRoot.
std::string Machine::appSubvolumeByID(const std::string& id) { return config_->apps_dir + "/" + id; }

Result<homefs::Dir> Machine::AppFiles(const std::string& name) {
  VN_ASSIGN_OR_RETURN(std::string id, AppID(name));
  return appFilesByID(id);
}

homefs::Dir Machine::appFilesByID(const std::string& id) {
  return homefs::Dir{.Subvolume = AppsRoot() + "/" + id, .Rel = "home/app"};
}

// An empty dir ends the raw view: AppsRoot then returns the configured directory again.
void Machine::UseRawAppsView(const std::string& dir) {
  MutexLock lock(raw_view_mu_);
  raw_apps_dir_ = dir;
}

// Returns a copy made under the lock, so a later UseRawAppsView does not change a string the
// caller already holds.
std::string Machine::AppsRoot() {
  MutexLock lock(raw_view_mu_);
  return raw_apps_dir_.empty() ? config_->apps_dir : raw_apps_dir_;
}

// Accepts the home under either root, since the raw view may be set while an account's home names
// the configured path. With apps_dir "/apps" and id "0123456789ab", "/apps/0123456789ab/home/app"
// matches. Callers check isAppID first, so that id is a single well-formed path component.
bool Machine::isHomeOf(const std::string& home, const std::string& id) {
  const std::string clean = CleanPath(home);
  for (const std::string& root : {config_->apps_dir, AppsRoot()}) {
    if (clean == CleanPath(root + "/" + id + "/home/app")) return true;
  }
  return false;
}

// Returns the reason why the account is not this app's, or nullopt when there is no objection,
// which includes there being no account at all.
std::optional<std::string> Machine::foreignAccount(const std::string& name, const std::string& id) {
  auto home = services_.User->Home(name);
  if (!home) return std::nullopt;  // nothing to act on
  if (!isAppID(id)) return fmt::format("the identifier {} is not one", Quote(id));
  if (!isHomeOf(*home, id)) return fmt::format("its home {} is not the home of app {}", Quote(*home), id);
  auto uid = services_.User->LookupUID(name);
  if (!uid.ok()) return "its uid cannot be read: " + uid.error().message();
  if (*uid < kFirstAppUID) return fmt::format("its uid {} is below the app range", *uid);
  return std::nullopt;
}

// Stricter than foreignAccount about ids: the uid must be the expected one, not merely inside the
// app range.
Machine::AccountKind Machine::accountOf(const std::string& name, const std::string& id,
                                        int64_t uid) {
  auto home = services_.User->Home(name);
  if (!home) return AccountKind::kNone;
  if (!isAppID(id) || !isHomeOf(*home, id)) return AccountKind::kForeign;
  auto ids = services_.User->LookupIDs(name);
  // The group must carry the same number as the user. Ids that cannot be read count as foreign, so
  // kOwn is returned only on a full match.
  if (!ids.ok() || ids->uid != uid || ids->gid != uid) return AccountKind::kForeign;
  return AccountKind::kOwn;
}

vennic::Status Machine::checkAppUID(const std::string& name, std::string_view kind, int64_t port,
                                    int64_t uid) {
  // The block of the last port still fits below the largest uid.
  const int64_t last = workspace::UIDFor(kLastAppPort);
  if (uid < kFirstAppUID || uid > last) {
    return Detailf(api::ErrInvalidRequest, "uid {} of {} lies outside the app range {}-{}", uid,
                   name, kFirstAppUID, last);
  }
  // A "chat" app may have a uid that does not follow from its port; it still has to pass the range
  // check above and the holder checks below.
  if (kind != "chat" && uid != workspace::UIDFor(port)) {
    return Detailf(api::ErrInvalidRequest, "uid {} of {} is not the uid of its port {}", uid, name,
                   port);
  }
  // Another app's budget and files carry this uid: nothing of theirs may
  // change for an order about this one. One keyed query, as a reconcile
  // checks every app it provisions.
  const int64_t uid_port = kFirstAppPort + (uid - kFirstAppUID) / kIDCount;
  // The division rounds down, so several uids share one uid_port: with a kIDCount of 10, offsets
  // 20 and 25 both give 2. Converting back keeps the port only if uid is exactly that port's uid;
  // otherwise 0 goes into the query.
  const int64_t port_of_uid = workspace::UIDFor(uid_port) == uid ? uid_port : 0;
  auto holder = store_->AppNameHoldingUID(uid, port_of_uid, name);
  if (holder.ok()) {
    return Detailf(api::ErrAppExists, "uid {} of {} is the uid of the app {}", uid, name, Quote(*holder));
  }
  // Not found is the good outcome here. Any other error stops the check, as it leaves open whether
  // the uid is taken.
  if (!holder.error().Is(store::ErrAppNotFound)) {
    return Wrapf(holder.error(), "cannot check whose uid {} is", uid);
  }
  // The host may have an account with this uid that the store knows nothing of. The app's own
  // account, found under the same name, is no conflict.
  if (auto owner = services_.User->NameOfUID(uid); owner && *owner != name) {
    return Detailf(api::ErrAppExists, "uid {} of {} is the uid of the account {}", uid, name,
                   Quote(*owner));
  }
  return Ok();
}

// Returns the reason why id cannot belong to name, or nullopt. It looks for conflicts both ways:
// name already tied to another identifier, and id already tied to another name.
std::optional<std::string> Machine::foreignID(const std::string& name, const std::string& id) {
  if (!isAppID(id)) return fmt::format("{} is not 12 lowercase hexadecimal digits", Quote(id));
  if (auto apps = store_->Apps(); apps.ok()) {
    for (const auto& a : *apps) {
      // A record without an identifier does not conflict, so an app known only by name can still
      // be given one.
      if (a.name == name && !a.id.empty() && a.id != id) {
        return fmt::format("the app {} has the identifier {}", name, a.id);
      }
      if (a.id == id && a.name != name) return fmt::format("it is the identifier of the app {}", a.name);
    }
  }
  // An account's home is the node's own record of whose identifier it is,
  // also once the store has dropped the app.
  if (auto home = services_.User->Home(name)) {
    const std::string own = idFromPoolHome(*home);
    if (!own.empty() && own != id) return fmt::format("the account {} is the account of app {}", name, own);
  }
  if (auto accounts = services_.User->List(); accounts.ok()) {
    for (const auto& a : *accounts) {
      // The account called name is skipped, as its home was compared with id just above.
      if (a.name != name && isHomeOf(a.home, id)) {
        return fmt::format("its home is the home of the account {}", a.name);
      }
    }
  }
  return std::nullopt;
}

Result<app::Config> Machine::LoadAppConfig(const std::string& name) {
  VN_ASSIGN_OR_RETURN(homefs::Dir home, AppFiles(name));
  return loadAppConfigIn(home);
}

// Opens the home first and reads the config relative to that descriptor, which UniqueFd closes on
// every return path.
Result<app::Config> Machine::loadAppConfigIn(const homefs::Dir& home) {
  VN_ASSIGN_OR_RETURN(UniqueFd root, homefs_.OpenRoot(home));
  VN_ASSIGN_OR_RETURN(std::string bytes,
                      homefs_.ReadCapped(root.get(), app::kConfigFile, kMaxAppConfig));
  return app::LoadConfig(bytes);
}

Result<std::string> Machine::snapshotsRoot(const std::string& name) {
  VN_ASSIGN_OR_RETURN(std::string id, AppID(name));
  return snapshotsRootByID(id);
}

// Snapshots sit under the configured directory, not the raw view: with apps_dir "/apps", those of
// id "0123456789ab" are in "/apps/.snapshots/0123456789ab".
std::string Machine::snapshotsRootByID(const std::string& id) {
  return config_->apps_dir + "/.snapshots/" + id;
}

Result<std::string> Machine::SnapshotPath(const std::string& name, const std::string& snapshot_id) {
  VN_ASSIGN_OR_RETURN(std::string root, snapshotsRoot(name));
  return root + "/" + snapshot_id;
}

}  // namespace vennic::node
