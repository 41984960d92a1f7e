// Use in tests that need a real btrfs on a loop device, a store or log capture.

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

// mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer. An empty
// result means that no directory was made.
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
    // A new mount namespace can still share propagation with the old one, hence the recursive
    // MS_PRIVATE. It is skipped when unshare fails, since it would then change the mounts of the
    // namespace still shared with the host.
    if (::unshare(CLONE_NEWNS) == 0) {
      (void)::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    }
  });
}

}  // namespace

// A file that cannot be opened reads as empty text, the same as an empty file.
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

// Returns the raw wait status from pclose, not the exit code: on Linux, exit 1 gives 256. Only
// standard output is collected; -1 with no text means the shell was not started.
std::pair<int, std::string> Shell(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {::pclose(p), out};
}

// gtest allows only letters, digits and underscores in the names of parameterized tests: "create
// subvolume" becomes "create_subvolume". The cast matters because isalnum is undefined for
// negative char values.
std::string CaseName(std::string what) {
  for (char& c : what) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return what;
}

// A failure marks the test as failed but does not stop it, so the caller must check for null.
std::unique_ptr<store::Store> OpenStore(const std::string& path) {
  auto s = store::NewStore(path);
  if (!s.ok()) {
    ADD_FAILURE() << "cannot open the store: " << s.error().message();
    return nullptr;
  }
  return std::move(s).value();
}

LogCapture::LogCapture() {
  // The sink holds a pointer to this object and may be called from several threads, hence the
  // lock.
  log::SetSink([this](std::string_view line) {
    MutexLock g(mu_);
    text_ += line;
  });
}

// Removes the sink before text_ and mu_ are gone; a later log line would otherwise write into a
// dead object.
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
  // From here on an early return cleans up through the destructor, which looks at dir_, device_
  // and mounted_. Each is therefore set as soon as its step is done, and mounted_ only after a
  // successful mount.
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
    // 256 << 20 is 268435456 bytes, or 256 MiB; ftruncate sets the size without writing the data.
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
  // losetup prints the device with a newline, which mount would take as part of the path:
  // "/dev/loop0\n" becomes "/dev/loop0".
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
  // The order is unmount, detach, delete, since each step frees what the next one needs. If the
  // mount is busy, MNT_DETACH takes it out of the tree at once and finishes when its last user is
  // gone.
  if (mounted_ && ::umount2(mnt_.c_str(), 0) != 0) ::umount2(mnt_.c_str(), MNT_DETACH);
  if (!device_.empty()) {
    run::RootRunner runner;
    (void)runner.Run({"losetup", "--detach", device_});
  }
  std::error_code ec;
  // The error_code form is used because an exception must not leave a destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace vennic::workspace
