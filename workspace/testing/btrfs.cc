// Use in tests that need a real btrfs on a loop device, a hooked btrfs, a store or log capture.

#include "workspace/testing/btrfs.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <system_error>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/mutex.h"
#include "system/run/runner.h"

namespace vennic::workspace {
namespace {

std::string MakeTemp(const char* prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / prefix).string() + ".XXXXXX";
  char* p = ::mkdtemp(tmpl.data());
  return p == nullptr ? std::string() : std::string(p);
}

// Moves the whole test process into a mount namespace of its own whose
// mounts do not propagate back to the host. Once per process.
void PrivateMounts() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::unshare(CLONE_NEWNS) == 0) {
      (void)::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    }
  });
}

}  // namespace

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

std::pair<int, std::string> Shell(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {::pclose(p), out};
}

std::string CaseName(std::string what) {
  for (char& c : what) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return what;
}

std::unique_ptr<store::Store> OpenStore(const std::string& path) {
  auto s = store::NewStore(path);
  if (!s.ok()) {
    ADD_FAILURE() << "cannot open the store: " << s.error().message();
    return nullptr;
  }
  return std::move(s).value();
}

LogCapture::LogCapture() {
  log::SetSink([this](std::string_view line) {
    MutexLock g(mu_);
    text_ += line;
  });
}

LogCapture::~LogCapture() { log::SetSink(nullptr); }

std::string LogCapture::Text() const {
  MutexLock g(mu_);
  return text_;
}

std::unique_ptr<LoopBtrfs> LoopBtrfs::Make(std::string* why_not) {
  if (::geteuid() != 0) {
    *why_not = "needs root for loop devices and mounts";
    return nullptr;
  }
  if (::access("/dev/loop-control", F_OK) != 0) {
    *why_not = "no loop devices on this machine (/dev/loop-control missing)";
    return nullptr;
  }
  PrivateMounts();
  run::RootRunner runner;
  std::unique_ptr<LoopBtrfs> fs(new LoopBtrfs());
  fs->dir_ = MakeTemp("vennicbtrfs");
  if (fs->dir_.empty()) {
    *why_not = "cannot make a temporary directory";
    return nullptr;
  }
  const std::string image = fs->dir_ + "/disk.img";
  fs->mnt_ = fs->dir_ + "/mnt";
  std::filesystem::create_directory(fs->mnt_);
  {
    int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    bool sized = fd >= 0 && ::ftruncate(fd, 256 << 20) == 0;
    if (fd >= 0) ::close(fd);
    if (!sized) {
      *why_not = "cannot make the loop file";
      return nullptr;
    }
  }
  if (auto o = runner.Run({"mkfs.btrfs", "-q", image}); !o.ok()) {
    *why_not = "mkfs.btrfs: " + o.status.error().message();
    return nullptr;
  }
  auto loop = runner.Run({"losetup", "--find", "--show", image});
  if (!loop.ok()) {
    *why_not = "losetup: " + loop.status.error().message();
    return nullptr;
  }
  fs->device_ = loop.text;
  while (!fs->device_.empty() && (fs->device_.back() == '\n' || fs->device_.back() == ' ')) {
    fs->device_.pop_back();
  }
  if (::mount(fs->device_.c_str(), fs->mnt_.c_str(), "btrfs", 0, nullptr) != 0) {
    *why_not = "cannot mount btrfs: " + Error::ErrnoText(errno);
    return nullptr;
  }
  fs->mounted_ = true;
  return fs;
}

LoopBtrfs::~LoopBtrfs() {
  if (mounted_ && ::umount2(mnt_.c_str(), 0) != 0) ::umount2(mnt_.c_str(), MNT_DETACH);
  if (!device_.empty()) {
    run::RootRunner runner;
    (void)runner.Run({"losetup", "--detach", device_});
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace vennic::workspace

namespace vennic::workspace {

#define VN_HOOK(op, ...) \
  if (auto e = hook_(op, {__VA_ARGS__})) return *e

Status HookedBtrfs::CreateSubvolume(const std::string& path) {
  VN_HOOK("CreateSubvolume", path);
  return inner_.CreateSubvolume(path);
}
Status HookedBtrfs::DeleteSubvolume(const std::string& path) {
  VN_HOOK("DeleteSubvolume", path);
  return inner_.DeleteSubvolume(path);
}
Status HookedBtrfs::EnsureSimpleQuota(const std::string& path) {
  VN_HOOK("EnsureSimpleQuota", path);
  return inner_.EnsureSimpleQuota(path);
}
int64_t HookedBtrfs::ExclusiveUsageKB(const std::string& path, const std::string& group) {
  return inner_.ExclusiveUsageKB(path, group);
}
bool HookedBtrfs::IsBtrfs(const std::string& path) { return inner_.IsBtrfs(path); }
Result<std::vector<std::string>> HookedBtrfs::ListBudgetGroups(const std::string& path) {
  VN_HOOK("ListBudgetGroups", path);
  return inner_.ListBudgetGroups(path);
}
Result<std::vector<std::string>> HookedBtrfs::ListQgroups(const std::string& path) {
  VN_HOOK("ListQgroups", path);
  return inner_.ListQgroups(path);
}
Result<std::vector<btrfs::Qgroup>> HookedBtrfs::QgroupTable(const std::string& path) {
  VN_HOOK("QgroupTable", path);
  return inner_.QgroupTable(path);
}
Result<std::vector<btrfs::SubvolumeEntry>> HookedBtrfs::ListSubvolumes(const std::string& path) {
  VN_HOOK("ListSubvolumes", path);
  return inner_.ListSubvolumes(path);
}
Status HookedBtrfs::MoveSubvolume(const std::string& from, const std::string& to) {
  VN_HOOK("MoveSubvolume", from, to);
  return inner_.MoveSubvolume(from, to);
}
Status HookedBtrfs::QgroupAssign(const std::string& path, const std::string& member,
                                 const std::string& parent) {
  VN_HOOK("QgroupAssign", path, member, parent);
  return inner_.QgroupAssign(path, member, parent);
}
Status HookedBtrfs::QgroupCreate(const std::string& path, const std::string& group) {
  VN_HOOK("QgroupCreate", path, group);
  return inner_.QgroupCreate(path, group);
}
Status HookedBtrfs::QgroupDestroy(const std::string& path, const std::string& group) {
  VN_HOOK("QgroupDestroy", path, group);
  return inner_.QgroupDestroy(path, group);
}
Status HookedBtrfs::QgroupLimitExclusive(const std::string& path, const std::string& group,
                                         int64_t size_mib) {
  VN_HOOK("QgroupLimitExclusive", path, group, std::to_string(size_mib));
  return inner_.QgroupLimitExclusive(path, group, size_mib);
}
Status HookedBtrfs::QgroupTryDestroy(const std::string& path, const std::string& group) {
  VN_HOOK("QgroupTryDestroy", path, group);
  return inner_.QgroupTryDestroy(path, group);
}
Status HookedBtrfs::Receive(const Context& ctx, const std::string& dir, Reader& in) {
  VN_HOOK("Receive", dir);
  return inner_.Receive(ctx, dir, in);
}
Result<std::string> HookedBtrfs::RootID(const std::string& path) {
  VN_HOOK("RootID", path);
  return inner_.RootID(path);
}
Status HookedBtrfs::Send(const Context& ctx, const std::string& path, Writer& out) {
  VN_HOOK("Send", path);
  return inner_.Send(ctx, path, out);
}
Status HookedBtrfs::SendMove(const Context& ctx, const std::string& parent,
                             const std::vector<std::string>& subvolumes, Writer& out) {
  VN_HOOK("SendMove", parent);
  return inner_.SendMove(ctx, parent, subvolumes, out);
}
Status HookedBtrfs::SetReadOnly(const std::string& path, bool read_only) {
  VN_HOOK("SetReadOnly", path, read_only ? "true" : "false");
  return inner_.SetReadOnly(path, read_only);
}
Status HookedBtrfs::Snapshot(const std::string& source, const std::string& destination,
                             bool read_only, const std::string& group) {
  VN_HOOK("Snapshot", source, destination, read_only ? "ro" : "rw", group);
  return inner_.Snapshot(source, destination, read_only, group);
}
Status HookedBtrfs::StampReceivedUUID(const std::string& path) {
  VN_HOOK("StampReceivedUUID", path);
  return inner_.StampReceivedUUID(path);
}
Result<std::vector<std::string>> HookedBtrfs::SubvolumeIDs(const std::string& path) {
  VN_HOOK("SubvolumeIDs", path);
  return inner_.SubvolumeIDs(path);
}
Result<std::string> HookedBtrfs::SubvolumeParentUUID(const std::string& path) {
  VN_HOOK("SubvolumeParentUUID", path);
  return inner_.SubvolumeParentUUID(path);
}
Result<std::string> HookedBtrfs::SubvolumeReceivedUUID(const std::string& path) {
  VN_HOOK("SubvolumeReceivedUUID", path);
  return inner_.SubvolumeReceivedUUID(path);
}
Result<std::string> HookedBtrfs::SubvolumeUUID(const std::string& path) {
  VN_HOOK("SubvolumeUUID", path);
  return inner_.SubvolumeUUID(path);
}

#undef VN_HOOK

}  // namespace vennic::workspace

namespace vennic::workspace {

std::string CallFailures::Rel(const std::string& path) const {
  std::string out = path;
  const std::string prefix = root_ + "/";
  for (size_t at; (at = out.find(prefix)) != std::string::npos;) out.erase(at, prefix.size());
  return out;
}

std::vector<std::string> CallFailures::RelAll(const std::vector<std::string>& calls) const {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(Rel(c));
  return out;
}

std::vector<std::string> CallFailures::Take() {
  MutexLock g(mu_);
  return std::exchange(calls_, {});
}

HookedBtrfs::Hook CallFailures::Hook() {
  return [this](const std::string& op, const std::vector<std::string>& args)
             -> std::optional<Error> {
    std::string c = op;
    for (const auto& a : args) c += " " + Rel(a);
    MutexLock g(mu_);
    calls_.push_back(c);
    for (auto it = prefixes_.begin(); it != prefixes_.end(); ++it) {
      if (c.rfind(*it, 0) == 0) {
        prefixes_.erase(it);
        return Errorf("{} failed: injected", op);
      }
    }
    return std::nullopt;
  };
}

}  // namespace vennic::workspace
