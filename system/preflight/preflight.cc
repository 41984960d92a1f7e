/*
 * Decides whether the host can run the daemon, going from the cheapest question to the most
 * involved: user ID, installed commands, podman's version, the version of the runtime podman
 * reports, and last the file system of the apps directory. Each step returns at its first failure,
 * so later ones can rely on earlier ones. All access to the host goes through the functions in
 * host_, which the constructor fills in where the caller left them empty. The cgroup functions at
 * the end stand apart and only read mount types.
 */
#include "system/preflight/preflight.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "base/quote.h"
#include "base/strings.h"
#include "system/run/runner.h"

namespace vennic::preflight {

namespace {

// 4.5 is the first podman whose --rootfs takes ":idmap", which every app
// container is created with; Debian 12's 4.3.1 refuses it.
constexpr int kPodmanMajor = 4, kPodmanMinor = 5;
constexpr int kCrunMajor = 1, kCrunMinor = 29;

// Unlike std::isspace, this does not depend on the locale and is defined for negative char values.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool ParseDecimal(std::string_view s, long* out) {
  // Nine digits at most, so the value stays below 1,000,000,000 and fits even a 32-bit long. Signs
  // and spaces are refused below, and *out is written only on success.
  if (s.empty() || s.size() > 9) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool Executable(const std::string& path) {
  struct stat st;
  // The regular-file test is needed because directories usually carry execute permission too. stat
  // follows symbolic links, so a link to a program counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> ReadVersion(std::string_view output, std::string_view name) {
  std::string_view text = TrimSpace(output);
  // Without a newline find gives npos, and substr then takes the whole text; the cut at "-" below
  // relies on the same rule.
  std::string_view first = text.substr(0, text.find('\n'));
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < first.size();) {
    while (i < first.size() && IsSpace(first[i])) i++;
    size_t start = i;
    while (i < first.size() && !IsSpace(first[i])) i++;
    if (i > start) fields.push_back(first.substr(start, i - start));
  }
  // The name must match exactly, including case; fields after the third are ignored.
  if (fields.size() < 3 || fields[0] != name || fields[1] != "version") {
    return Errorf("unexpected {} --version output: {}", name, Quote(first));
  }
  std::string_view v = fields[2];
  return std::string(v.substr(0, v.find('-')));
}

// Compares numbers, not text, so 4.10 is newer than 4.5. Parts after the minor number are not
// looked at: "4.5.x" passes for 4.5.
bool AtLeast(std::string_view version, int major, int minor) {
  size_t dot = version.find('.');
  // A bare "4" has no minor number and counts as too old, even for 4.0.
  if (dot == std::string_view::npos) return false;
  std::string_view rest = version.substr(dot + 1);
  long got_major, got_minor;
  if (!ParseDecimal(version.substr(0, dot), &got_major)) return false;
  if (!ParseDecimal(rest.substr(0, rest.find('.')), &got_minor)) return false;
  return got_major > major || (got_major == major && got_minor >= minor);
}

bool Installed(const std::string& name) {
  if (name.empty()) return false;
  if (name.find('/') != std::string::npos) return Executable(name);
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  // Ends at the last entry, the one with no colon after it. After a trailing colon start equals
  // the length, which substr still accepts, giving one more empty entry.
  for (size_t start = 0;;) {
    size_t colon = path.find(':', start);
    std::string_view dir = path.substr(start, colon == std::string_view::npos ? path.npos : colon - start);
    // An empty entry means the current directory, as in a shell; an unset PATH is handled as a
    // single empty entry.
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += name;
    if (Executable(candidate)) return true;
    if (colon == std::string_view::npos) return false;
    start = colon + 1;
  }
}

Service::Service() : Service(Host{}) {}

Service::Service(Host host) : host_(std::move(host)) {
  // Only empty members are filled in, so a test may replace some and keep the real rest.
  if (!host_.euid) host_.euid = [] { return ::geteuid(); };
  if (!host_.installed) host_.installed = Installed;
  if (!host_.execute) host_.execute = run::Execute;
  if (!host_.is_btrfs) {
    // A private btrfs adapter over a runner of its own.
    auto runner = std::make_shared<run::RootRunner>();
    auto adapter = std::make_shared<btrfs::Service>(*runner);
    // The closure holds both pointers because the adapter is built over *runner and both must live
    // as long as the hook. They are shared because std::function needs a copyable target.
    host_.is_btrfs = [runner, adapter](const std::string& path) { return adapter->IsBtrfs(path); };
  }
}

Status Service::Check(const std::string& apps_dir) {
  VN_TRY(CheckHost());
  return RequireBtrfs(apps_dir);
}

Status Service::CheckHost() {
  if (host_.euid() != 0) {
    return Error::New("vennic must run as root: it creates Unix users and drives podman, systemd, nftables and btrfs");
  }
  // Gathers all the missing commands before failing, so that one message names them all.
  std::string missing;
  for (const char* cmd : kRequiredCommands) {
    if (host_.installed(cmd)) continue;
    if (!missing.empty()) missing += ", ";
    missing += cmd;
  }
  if (!missing.empty()) return Errorf("vennic requires these commands, please install them: {}", missing);
  return CheckRuntimes();
}

Result<std::string> Service::Output(const run::Args& args) {
  run::Command cmd;
  cmd.args = args;
  cmd.capture = run::Capture::kSeparate;
  run::Outcome out = host_.execute(cmd);
  if (!out.status.ok()) return out.status.error();
  // Only standard output is returned; warnings on standard error would otherwise land in the first
  // line that ReadVersion parses.
  return out.out;
}

Status Service::CheckRuntimes() {
  auto podman = Output({"podman", "--version"});
  if (!podman.ok()) return Wrapf(podman.error(), "cannot run podman --version");
  VN_ASSIGN_OR_RETURN(std::string podman_version, ReadVersion(*podman, "podman"));
  if (!AtLeast(podman_version, kPodmanMajor, kPodmanMinor)) {
    return Errorf("vennic requires podman >= {}.{} for idmapped rootfs mounts, found {}; see the install docs",
                  kPodmanMajor, kPodmanMinor, podman_version);
  }
  // Asks podman which runtime it uses instead of looking for crun on the search path, where a
  // different copy might be found.
  auto info = Output({"podman", "info", "--format", "{{.Host.OCIRuntime.Path}}"});
  if (!info.ok()) return Wrapf(info.error(), "cannot resolve the OCI runtime via podman info");
  std::string runtime(TrimSpace(*info));
  auto runtime_out = Output({runtime, "--version"});
  if (!runtime_out.ok()) return Wrapf(runtime_out.error(), "cannot run {} --version", runtime);
  auto crun_version = ReadVersion(*runtime_out, "crun");
  if (!crun_version.ok()) {
    // Another runtime (runc, say): say what the node wants instead.
    return Errorf("{}; crun {}.{} or later is required as podman's runtime", crun_version.error().message(),
                  kCrunMajor, kCrunMinor);
  }
  if (!AtLeast(*crun_version, kCrunMajor, kCrunMinor)) {
    return Errorf(
        "vennic requires crun >= {}.{} for idmapped rootfs mounts, found {}; see the install docs for the static "
        "release binary",
        kCrunMajor, kCrunMinor, *crun_version);
  }
  return Ok();
}

Status Service::RequireBtrfs(const std::string& apps_dir) {
  if (host_.is_btrfs(apps_dir)) return Ok();
  return Errorf(
      "vennic requires the apps directory ({}) to be on a btrfs filesystem, for snapshots, rollback and hard disk "
      "quotas; see the install docs",
      apps_dir);
}

CgroupLayout ReadCgroupLayout(const std::string& root) {
  auto type = [](const std::string& path) -> long {
    struct statfs fs {};
    // A failed statfs gives -1, which matches neither magic number below: at root it means
    // kUnknown, at root/unified it means kV1.
    return ::statfs(path.c_str(), &fs) == 0 ? static_cast<long>(fs.f_type) : -1;
  };
  const long top = type(root);
  if (top == CGROUP2_SUPER_MAGIC) return CgroupLayout::kUnified;
  // With v1 or the hybrid, root is a tmpfs holding one mount per controller, so its type alone
  // cannot tell the two apart; root/unified decides.
  if (top != TMPFS_MAGIC) return CgroupLayout::kUnknown;
  return type(root + "/unified") == CGROUP2_SUPER_MAGIC ? CgroupLayout::kHybrid : CgroupLayout::kV1;
}

const char* Describe(CgroupLayout layout) {
  switch (layout) {
    case CgroupLayout::kUnified: return "cgroup v2";
    case CgroupLayout::kHybrid: return "a cgroup v1/v2 hybrid";
    case CgroupLayout::kV1: return "cgroup v1";
    // Listed instead of a default label, so the compiler can warn when a new layout is not handled
    // here.
    case CgroupLayout::kUnknown: break;
  }
  return "unknown";
}

}  // namespace vennic::preflight
