// Use in tests of exec that need commands run for real behind a stand-in engine.
//
// A runner standing in for the container engine around exec: "podman exec
// --workdir DIR NAME CMD..." runs CMD... as a real child on this host, under
// the engine call's own time limit; every other command succeeds and prints
// nothing. Records the limit, the argument list and the kept tail's size
// of each exec.
#pragma once

#include <vector>

#include "base/mutex.h"
#include "system/run/runner.h"

namespace vennic::node {

class HostExecRunner final : public run::Runner {
 public:
  struct ExecCall {
    Duration limit{0};
    run::Args args{};
    size_t keep = 0;  // RunTimeoutTail's; 0 keeps everything
  };
  std::vector<ExecCall> Execs() const;

  run::Output Run(const run::Args& args) override;
  run::Output RunTimeout(Duration limit, const run::Args& args) override;
  run::Output RunTimeoutTail(const Context& ctx, Duration limit, size_t keep, const run::Args& args) override;
  Status Stream(const Context& ctx, Reader* in, Writer* out, const run::Args& args) override;
  run::Output RunSplit(Duration limit, const run::Args& args) override;

 private:
  run::RootRunner host_;
  mutable Mutex mu_;
  std::vector<ExecCall> execs_ GUARDED_BY(mu_);
};

}  // namespace vennic::node
