// The snapshot service's callbacks into the machine.
#include "node/machine.h"
#include "store/store.h"

namespace vennic::node {

class Machine::SnapshotHost final : public snapshot::Host {
 public:
  explicit SnapshotHost(Machine& m) : m_(m) {}

  Result<std::string> AppSubvolume(const std::string& app) override { return m_.AppSubvolume(app); }

  std::string BudgetGroup(const std::string& app) override {
    auto ids = m_.LookupIDs(app);
    if (!ids.ok()) return "";  // the snapshot gets no quota group
    return node::BudgetGroup(ids->UID);
  }

  // The staged name is the app's subvolume path with a suffix.
  vennic::Status GuardAppRoot(const std::string& app, const std::string& path) override {
    VN_ASSIGN_OR_RETURN(store::App row, m_.store_->App(app));
    VN_ASSIGN_OR_RETURN(const std::string live, m_.AppSubvolume(app));
    if (!path.starts_with(live)) return Errorf("{} is not beside the subvolume of {}", path, app);
    VN_ASSIGN_OR_RETURN(workspace::IDs ids, m_.LookupIDs(app));
    return m_.guardAppRoot(row.id, ids.UID, path.substr(live.size()));
  }

  Result<std::string> ContainerName(const std::string& app) override { return m_.ContainerName(app); }

  std::function<void()> LockApp(const std::string& app) override { return m_.LockApp(app); }

  // Hooks run through exec, one command at a time on the node like every
  // other; a refusal of exec is the error, anything that ran is its exit code.
  Result<int> RunHook(const std::string& app, const std::string& command, Duration limit) override {
    VN_ASSIGN_OR_RETURN(api::ExecResult result, m_.Exec(Context(), app, command, limit));
    return static_cast<int>(result.exit_code);
  }

  snapshot::Hooks SnapshotHooks(const std::string& app) override {
    auto cfg = m_.LoadAppConfig(app);
    if (!cfg.ok()) return {};
    return snapshot::Hooks{.pre = cfg->snapshot.pre, .post = cfg->snapshot.post};
  }

  Result<std::string> SnapshotPath(const std::string& app, const std::string& id) override {
    return m_.SnapshotPath(app, id);
  }

  void SnapshotsChanged(const std::string& app) override { m_.SnapshotsChanged(app); }

  Result<std::string> SnapshotsRoot(const std::string& app) override { return m_.snapshotsRoot(app); }

  void StateChanged(const std::string& app) override { m_.stateChanged(app); }

  Result<std::string> UnitName(const std::string& app) override { return m_.UnitName(app); }

  // The rollback holds the app's lock already and does not wait for the
  // app's port.
  vennic::Status Up(const std::string& app) override {
    VN_TRY(m_.up(app, false));
    return Ok();
  }

 private:
  Machine& m_;
};

std::unique_ptr<snapshot::Host> Machine::makeSnapshotHost() {
  return std::make_unique<SnapshotHost>(*this);
}

}  // namespace vennic::node
