// Names and paths of an app on the host. Each derives from the app's
// identifier, or from its name when the store has no such app.
#include "node/machine.h"

#include "store/store.h"

namespace vennic::node {

namespace {
constexpr size_t kMaxAppConfig = 65536;
}  // namespace

std::string Machine::AppID(const std::string& name) {
  auto app = store_->App(name);
  if (app.ok() && !app->id.empty()) return app->id;
  return name;
}

std::string Machine::UnitName(const std::string& name) { return workspace::UnitName(AppID(name)); }

std::string Machine::ContainerName(const std::string& name) {
  return workspace::ContainerName(AppID(name));
}

std::string Machine::AppSubvolume(const std::string& name) {
  return config_->apps_dir + "/" + AppID(name);
}

homefs::Dir Machine::AppFiles(const std::string& name) { return appFilesByID(AppID(name)); }

homefs::Dir Machine::appFilesByID(const std::string& id) {
  return homefs::Dir{.Subvolume = AppsRoot() + "/" + id, .Rel = "home/app"};
}

void Machine::UseRawAppsView(const std::string& dir) {
  std::lock_guard lock(mu_);
  raw_apps_dir_ = dir;
}

std::string Machine::AppsRoot() {
  std::lock_guard lock(mu_);
  return raw_apps_dir_.empty() ? config_->apps_dir : raw_apps_dir_;
}

Result<app::Config> Machine::LoadAppConfig(const std::string& name) {
  VN_ASSIGN_OR_RETURN(homefs::UniqueFd root, homefs_.OpenRoot(AppFiles(name)));
  VN_ASSIGN_OR_RETURN(std::string bytes,
                      homefs_.ReadCapped(root.get(), app::kConfigFile, kMaxAppConfig));
  return app::LoadConfig(bytes);
}

std::string Machine::snapshotsRoot(const std::string& name) { return snapshotsRootByID(AppID(name)); }

std::string Machine::snapshotsRootByID(const std::string& id) {
  return config_->apps_dir + "/.snapshots/" + id;
}

std::string Machine::SnapshotPath(const std::string& name, const std::string& snapshot_id) {
  return snapshotsRoot(name) + "/" + snapshot_id;
}

}  // namespace vennic::node
