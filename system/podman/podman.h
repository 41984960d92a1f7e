// The container engine adapter: every podman command line the machine and
// the storage services run, the parser of podman's resource statistics, and
// the pattern container names must match.
//
// Results that callers read as data (inspect output, names, start times,
// statistics, image lists, a new container's id) are podman's standard output
// alone, so its warnings on standard error cannot corrupt them; errors are the
// runner's ("<command> failed: <cause>: <output>") and carry both streams.
//
// The service holds no state; concurrent calls run independent podman
// processes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "system/run/runner.h"

namespace vennic::podman {

// One container's resource use.
struct Stat {
  std::string name{};
  int64_t memory_mb = 0;    // memory in use, MiB
  int64_t cpu_percent = 0;  // rounded
  Duration cpu_time{0};     // used so far
};

// Reads the JSON array that "podman stats --format json" prints; a member
// that does not parse gives 0 for its field, text that is not such an array
// is an error.
Result<std::vector<Stat>> ParseStats(std::string_view text);

// The container-name pattern "^[a-z0-9][a-z0-9-]{0,63}$".
bool ValidName(std::string_view name);

// The format template of RunningStartTimes: name and start time joined by "|".
inline constexpr std::string_view kStartTimeFormat = "{{.Names}}|{{.StartedAt}}";

class Interface {
 public:
  virtual ~Interface() = default;

  virtual Status Build(const std::string& tag, const std::string& dir) = 0;
  // "podman" followed by args as they are.
  virtual Status Create(const run::Args& args) = 0;
  // The new container's id.
  virtual Result<std::string> CreateFrom(const std::string& image, const run::Args& args) = 0;
  // Runs command in the container, bounded by limit; the output (both
  // streams) also when the command failed.
  virtual run::Output Exec(Duration limit, const std::string& name, const std::string& workdir,
                           const run::Args& command) = 0;
  // Exec keeping only the last `keep` bytes of the output (all when keep is
  // 0) while the command runs, so one that prints without end stays small
  // in memory. This default cuts Exec's output afterwards.
  // Its process group is also killed, as the limit would, once ctx ends.
  virtual run::Output ExecTail(const Context& ctx, Duration limit, size_t keep, const std::string& name,
                               const std::string& workdir, const run::Args& command);
  // Unpacks the container's file system into dir (keeping owners,
  // permissions and extended attributes); fails when either the export or
  // the unpacking fails; both are killed when limit passes.
  virtual Status ExportRootfs(Duration limit, const std::string& id, const std::string& dir) = 0;
  // True exactly when podman says the image exists; never fails.
  virtual bool ImageExists(const std::string& ref) = 0;
  // One "repository:tag" a line.
  virtual Result<std::string> Images() = 0;
  virtual Result<std::string> Inspect(const std::string& name, const std::string& format) = 0;
  virtual Status Kill(const std::string& name, const std::string& signal) = 0;
  // One container name a line; stopped ones too when all is set.
  virtual Result<std::string> Names(bool all) = 0;
  virtual Status RemoveForce(const std::string& name) = 0;
  virtual Status RemoveImage(const std::string& ref) = 0;
  // One "name|start time" a line for each running container.
  virtual Result<std::string> RunningStartTimes(Duration limit) = 0;
  // The JSON array for ParseStats.
  virtual Result<std::string> Stats(Duration limit) = 0;
};

class Service final : public Interface {
 public:
  explicit Service(run::Runner& runner) : runner_(runner) {}

  Status Build(const std::string& tag, const std::string& dir) override;
  Status Create(const run::Args& args) override;
  Result<std::string> CreateFrom(const std::string& image, const run::Args& args) override;
  run::Output Exec(Duration limit, const std::string& name, const std::string& workdir,
                   const run::Args& command) override;
  run::Output ExecTail(const Context& ctx, Duration limit, size_t keep, const std::string& name,
                       const std::string& workdir, const run::Args& command) override;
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
  Result<std::string> Data(Duration limit, const run::Args& args);
  Result<std::string> Limited(Duration limit, const run::Args& args);

  run::Runner& runner_;
};

// The export pipeline: podman's export piped into tar, failing when either
// side fails; the id and directory travel as positional parameters ($1, $2),
// never as script text.
run::Args ExportCommand(const std::string& id, const std::string& dir);

}  // namespace vennic::podman
