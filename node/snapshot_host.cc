// The snapshot service's callbacks into the machine.
#include "node/machine.h"
#include "store/store.h"

namespace vennic::node {

class Machine::SnapshotHost final : public snapshot::Host {
 public:
  explicit SnapshotHost(Machine& m) : m_(m) {}

  // Every name and path derives from the identifier, or from the name of an
  // app the store no longer holds.
  Result<snapshot::App> Resolve(const std::string& name, const store::App* row) override {
    const std::string id = row ? IDOrName(*row) : name;
    return snapshot::App{.name = name,
                         .id = id,
                         .subvolume = m_.appSubvolumeByID(id),
                         .snapshots_root = m_.snapshotsRootByID(id),
                         .container = workspace::ContainerName(id),
                         .unit = workspace::UnitName(id)};
  }

  std::string BudgetGroup(const snapshot::App& app) override {
    auto ids = m_.LookupIDs(app.name);
    if (!ids.ok()) return "";  // the snapshot gets no quota group
    return node::BudgetGroup(ids->UID);
  }

  // The staged name is the app's subvolume path with a suffix.
  vennic::Status GuardAppRoot(const snapshot::App& app, const std::string& path) override {
    if (!path.starts_with(app.subvolume)) {
      return Errorf("{} is not beside the subvolume of {}", path, app.name);
    }
    VN_ASSIGN_OR_RETURN(workspace::IDs ids, m_.LookupIDs(app.name));
    return m_.guardAppRoot(app.id, ids.UID, path.substr(app.subvolume.size()));
  }

  std::function<void()> LockApp(const std::string& name) override { return m_.LockApp(name); }

  // Hooks run through exec, one command at a time on the node like every
  // other; a refusal of exec is the error, anything that ran is its exit code.
  Result<int> RunHook(const snapshot::App& app, const std::string& command,
                      Duration limit) override {
    VN_ASSIGN_OR_RETURN(api::ExecResult result, m_.Exec(Context(), app.name, command, limit));
    return static_cast<int>(result.exit_code);
  }

  snapshot::Hooks SnapshotHooks(const snapshot::App& app) override {
    auto cfg = m_.loadAppConfigIn(m_.appFilesByID(app.id));
    if (!cfg.ok()) return {};
    return snapshot::Hooks{.pre = cfg->snapshot.pre, .post = cfg->snapshot.post};
  }

  void SnapshotsChanged(const snapshot::App& app) override { m_.SnapshotsChanged(app.name); }

  void StateChanged(const snapshot::App& app) override { m_.stateChanged(app.name); }

  // The rollback holds the app's lock already and does not wait for the
  // app's port.
  vennic::Status Up(const snapshot::App& app) override {
    VN_TRY(m_.deploy(app.name, false));
    return Ok();
  }

 private:
  Machine& m_;
};

std::unique_ptr<snapshot::Host> Machine::makeSnapshotHost() {
  return std::make_unique<SnapshotHost>(*this);
}

}  // namespace vennic::node
