// The snapshot service's callbacks into the machine.
#include "base/log.h"
#include "node/machine.h"
#include "store/store.h"

namespace vennic::node {

namespace {
const Error ErrNotAvailable = Error::Shared("not available yet");
}  // namespace

class Machine::SnapshotHost final : public snapshot::Host {
 public:
  explicit SnapshotHost(Machine& m) : m_(m) {}

  std::string AppSubvolume(const std::string& app) override { return m_.AppSubvolume(app); }

  std::string BudgetGroup(const std::string& app) override {
    auto ids = m_.LookupIDs(app);
    if (!ids.ok()) return "";  // the snapshot gets no quota group
    return "1/" + std::to_string(ids->UID);
  }

  std::string ContainerName(const std::string& app) override { return m_.ContainerName(app); }

  std::function<void()> LockApp(const std::string& app) override { return m_.LockApp(app); }

  // Hooks run through exec in the app's container, which this node does not
  // offer yet: a snapshot with a hook fails rather than skipping it.
  Result<int> RunHook(const std::string& app, const std::string& command, Duration limit) override {
    (void)command;
    (void)limit;
    return Detailf(ErrNotAvailable, "running a hook in {}", app);
  }

  snapshot::Hooks SnapshotHooks(const std::string& app) override {
    auto cfg = m_.LoadAppConfig(app);
    if (!cfg.ok()) return {};
    return snapshot::Hooks{.pre = cfg->snapshot.pre, .post = cfg->snapshot.post};
  }

  std::string SnapshotPath(const std::string& app, const std::string& id) override {
    return m_.SnapshotPath(app, id);
  }

  void SnapshotsChanged(const std::string& app) override { m_.SnapshotsChanged(app); }

  std::string SnapshotsRoot(const std::string& app) override { return m_.snapshotsRoot(app); }

  void StateChanged(const std::string& app) override { m_.stateChanged(app); }

  std::string UnitName(const std::string& app) override { return m_.UnitName(app); }

  // Bringing an app up belongs to deploy, which this node does not offer yet.
  vennic::Status Up(const std::string& app) override {
    return Detailf(ErrNotAvailable, "bringing up {}", app);
  }

 private:
  Machine& m_;
};

std::unique_ptr<snapshot::Host> Machine::makeSnapshotHost() {
  return std::make_unique<SnapshotHost>(*this);
}

}  // namespace vennic::node
