// Use in tests of the snapshot service that need no apps of a machine.
//
// A snapshot Host for tests: paths under one apps directory (the app's name
// stands in for its identifier), a lock that records its use, scripted hook
// exit codes and a scripted result of Up. Every call is recorded.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/mutex.h"
#include "snapshot/service.h"
#include "workspace/fsutil.h"

namespace vennic::snapshot {

class FakeHost : public Host {
 public:
  explicit FakeHost(std::string apps_dir) : apps_(std::move(apps_dir)) {}

  Result<App> Resolve(const std::string& name, const store::App*) override {
    Record("Resolve " + name);
    if (!names.ok()) return names.error();
    return App{.name = name,
               .id = name,
               .subvolume = workspace::JoinPath(apps_, name),
               .snapshots_root = SnapshotsRootOf(name),
               .container = "vennic-app-" + name,
               .unit = "vennic-app@" + name};
  }
  std::string BudgetGroup(const App& app) override {
    Record("BudgetGroup " + app.name);
    return group;
  }
  std::function<void()> LockApp(const std::string& app) override {
    Record("LockApp " + app);
    {
      MutexLock g(mu_);
      locked_++;
    }
    return [this, app] {
      Record("Unlock " + app);
      MutexLock g(mu_);
      locked_--;
    };
  }
  Result<int> RunHook(const App& app, const std::string& command, Duration limit) override {
    Record("RunHook " + app.name + " " + command + " " + FormatDuration(limit));
    MutexLock g(mu_);
    auto it = hook_results.find(command);
    if (it == hook_results.end()) return 0;
    return it->second;
  }
  Hooks SnapshotHooks(const App& app) override {
    Record("SnapshotHooks " + app.name);
    return hooks;
  }
  void SnapshotsChanged(const App& app) override { Record("SnapshotsChanged " + app.name); }
  void StateChanged(const App& app) override {
    MutexLock g(mu_);
    calls_.push_back("StateChanged " + app.name);
    state_changed_while_locked_ = locked_ > 0;
  }
  Status GuardAppRoot(const App&, const std::string&) override { return Ok(); }

  Status Up(const App& app) override {
    Record("Up " + app.name);
    return up;
  }

  std::string SnapshotsRootOf(const std::string& app) const {
    return workspace::JoinPath(workspace::JoinPath(apps_, ".snapshots"), app);
  }
  std::string SnapshotPathOf(const std::string& app, const std::string& id) const {
    return workspace::JoinPath(SnapshotsRootOf(app), id);
  }

  // The calls whose text begins with one of the prefixes, in order.
  std::vector<std::string> Calls(std::vector<std::string> prefixes = {}) const {
    MutexLock g(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      bool keep = prefixes.empty();
      for (const auto& p : prefixes) keep = keep || c.rfind(p, 0) == 0;
      if (keep) out.push_back(c);
    }
    return out;
  }
  int Locked() const {
    MutexLock g(mu_);
    return locked_;
  }
  bool StateChangedWhileLocked() const {
    MutexLock g(mu_);
    return state_changed_while_locked_;
  }

  // Scripted answers; set before the calls.
  Hooks hooks;
  std::map<std::string, Result<int>> hook_results;
  std::string group = "1/1065536";
  Status up;
  // The failure of every name and path (the machine's record unreadable).
  Status names;

 private:
  void Record(std::string c) {
    MutexLock g(mu_);
    calls_.push_back(std::move(c));
  }
  const std::string apps_;
  mutable Mutex mu_;
  std::vector<std::string> calls_;
  int locked_ = 0;
  bool state_changed_while_locked_ = false;
};

}  // namespace vennic::snapshot
