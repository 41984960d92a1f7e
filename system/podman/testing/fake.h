// Use in tests above the podman adapter that run no containers.
//
// A podman for tests of the layers above: images and containers in memory,
// every call recorded, scripted answers for exec, inspect, statistics and
// exports, and any operation made to fail on demand. Safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "system/run/testing/captured.h"

#include "base/mutex.h"
#include "system/podman/podman.h"

namespace vennic::podman {

class FakePodman final : public Interface {
 public:
  struct Container {
    std::string id{};
    std::string image{};
    run::Args args{};  // the argument list that created it
    bool running = false;
  };

  // Every call as the operation's name and its arguments joined by spaces
  // ("Kill vennic-app-x SIGHUP"), in order.
  std::vector<std::string> Calls() const;
  // The next call of the operation fails with err.
  void FailNext(const std::string& op, Error err);

  void AddImage(const std::string& ref);
  std::set<std::string> ImageRefs() const;
  void AddContainer(const std::string& name, Container c);
  std::optional<Container> Get(const std::string& name) const;
  void SetRunning(const std::string& name, bool running);
  // The output of Inspect for a container and template; an unknown
  // container fails with podman's "no such container".
  void SetInspect(const std::string& name, const std::string& format, std::string output);
  void SetStats(std::string json);
  void SetStartTimes(std::string text);
  void SetExec(std::function<run::Output(const std::string& name, const std::string& workdir,
                                         const run::Args& command)>
                   fn);
  void SetExport(std::function<Status(const std::string& id, const std::string& dir)> fn);

  Status Build(const std::string& tag, const std::string& dir) override;
  Status Create(const run::Args& args) override;
  Result<std::string> CreateFrom(const std::string& image, const run::Args& args) override;
  run::Output Exec(Duration limit, const std::string& name, const std::string& workdir,
                   const run::Args& command) override;
  Status ExportRootfs(Duration limit, const std::string& id, const std::string& dir) override;
  bool ImageExists(const std::string& ref) override;
  Result<std::string> Images() override;
  Result<std::string> Inspect(const std::string& name, const std::string& format) override;
  Status Kill(const std::string& name, const std::string& signal) override;
  Result<std::string> Names(bool all) override;
  Status RemoveForce(const std::string& name) override;
  Status RemoveImage(const std::string& ref) override;
  Result<std::string> RunningStartTimes(Duration limit) override;
  Result<std::string> Stats(Duration limit) override;

 private:
  std::string NewID() REQUIRES(mu_);

  mutable Mutex mu_;
  run::CallLog log_;
  std::set<std::string> images_ GUARDED_BY(mu_);
  std::map<std::string, Container> containers_ GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, std::string> inspect_ GUARDED_BY(mu_);
  std::string stats_ GUARDED_BY(mu_) = "[]";
  std::string start_times_ GUARDED_BY(mu_);
  std::function<run::Output(const std::string&, const std::string&, const run::Args&)> exec_;
  std::function<Status(const std::string&, const std::string&)> export_;
  int next_id_ GUARDED_BY(mu_) = 1;
};

}  // namespace vennic::podman
