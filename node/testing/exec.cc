// Use in tests of exec that need commands run for real behind a stand-in engine.

#include "node/testing/exec.h"

#include "base/mutex.h"

namespace vennic::node {

namespace {
// The command of "podman exec --workdir DIR NAME CMD...", or nothing.
std::optional<run::Args> InContainer(const run::Args& args) {
  if (args.size() < 6 || args[0] != "podman" || args[1] != "exec" || args[2] != "--workdir") {
    return std::nullopt;
  }
  return run::Args(args.begin() + 5, args.end());
}
}  // namespace

std::vector<HostExecRunner::ExecCall> HostExecRunner::Execs() const {
  MutexLock lock(mu_);
  return execs_;
}

run::Output HostExecRunner::Run(const run::Args& args) { return RunTimeout(Duration::zero(), args); }

run::Output HostExecRunner::RunTimeout(Duration limit, const run::Args& args) {
  return RunTimeoutTail(Context(), limit, 0, args);
}

run::Output HostExecRunner::RunTimeoutTail(const Context& ctx, Duration limit, size_t keep,
                                           const run::Args& args) {
  auto cmd = InContainer(args);
  if (!cmd) return {};
  {
    MutexLock lock(mu_);
    execs_.push_back({limit, args, keep});
  }
  if (limit > Duration::zero()) return host_.RunTimeoutTail(ctx, limit, keep, *cmd);
  run::Output out = host_.Run(*cmd);
  run::KeepTail(&out.text, keep);
  return out;
}

Status HostExecRunner::Stream(const Context&, Reader*, Writer*, const run::Args&) { return Ok(); }

run::Output HostExecRunner::RunSplit(Duration limit, const run::Args& args) {
  return RunTimeout(limit, args);
}

}  // namespace vennic::node
