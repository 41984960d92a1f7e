// Pre-flight checks, run once when the daemon starts: it must run as root,
// every host tool it drives must be installed, podman and its OCI runtime
// must be new enough for idmapped root file system mounts, and the apps
// directory must lie on btrfs. The first failing check is the result.
//
// The programs are started as described in system/run/process.h; only their
// standard output is read. Safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"
#include "system/btrfs/btrfs.h"
#include "system/run/process.h"

namespace vennic::preflight {

// The host tools the daemon drives, in the order a missing one is named
// (bash runs the container export pipeline).
inline constexpr const char* kRequiredCommands[] = {
    "podman",   "btrfs",    "nft",      "systemctl", "useradd", "usermod",
    "userdel",  "groupadd", "groupmod", "groupdel",  "pkill",   "bash"};

// The version in a program's "--version" output: the first line must read
// "<name> version <version>..."; the version ends at its first "-".
Result<std::string> ReadVersion(std::string_view output, std::string_view name);

// True when version ("major.minor...", decimal parts) is at least
// major.minor; anything that does not parse counts as too old.
bool AtLeast(std::string_view version, int major, int minor);

class Interface {
 public:
  virtual ~Interface() = default;
  // CheckHost, then RequireBtrfs.
  virtual Status Check(const std::string& apps_dir) = 0;
  // Root, the required commands, the runtime versions.
  virtual Status CheckHost() = 0;
  virtual Status RequireBtrfs(const std::string& apps_dir) = 0;
};

class Service : public Interface {
 public:
  // What the checks ask of the host; replaceable for tests.
  struct Host {
    std::function<uid_t()> euid;                                  // default: geteuid
    std::function<bool(const std::string&)> installed;            // default: found on $PATH
    std::function<run::Outcome(const run::Command&)> execute;     // default: run::Execute
    std::function<bool(const std::string&)> is_btrfs;             // default: the btrfs adapter's reading
  };

  Service();
  explicit Service(Host host);

  Status Check(const std::string& apps_dir) override;
  Status CheckHost() override;
  Status RequireBtrfs(const std::string& apps_dir) override;

 private:
  Status CheckRuntimes();
  // Standard output of a program that must succeed.
  Result<std::string> Output(const run::Args& args);

  Host host_;
};

// True when name is an executable file on the search path (or, holding a
// "/", is one itself).
bool Installed(const std::string& name);

// How the host mounts its cgroups at root: the unified hierarchy (cgroup v2
// at root itself), a v1/v2 hybrid (v1 controllers at root, cgroup v2 only
// at root/unified), v1 alone, or neither.
enum class CgroupLayout { kUnified, kHybrid, kV1, kUnknown };
CgroupLayout ReadCgroupLayout(const std::string& root = "/sys/fs/cgroup");
// "cgroup v2", "a cgroup v1/v2 hybrid", "cgroup v1", "unknown".
const char* Describe(CgroupLayout layout);

}  // namespace vennic::preflight
